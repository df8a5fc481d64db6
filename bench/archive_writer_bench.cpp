// Cost of the archive writer per segment with 100 recording channels and a
// 30-day archive of every channel on disk (720 hours each: .dvr, .segidx, .idx
// and .cidx, 288,000 files). Segments are 250 TS packets (47,000 bytes).
//
//   ArchiveSegment/one_at_a_time  one segment at a time, channels in turn
//   ArchiveSegment/all_channels   one segment of each of the 100 channels at once
//   PlainAppend                   reference: the same bytes and a text line
//                                 appended to open files, nothing else
//   FullTreeWalk                  one walk of one channel's 30-day tree, what
//                                 the retention check would cost per segment
//                                 if it did not remember the oldest file time
//
// Each channel's first segment, which walks its tree once, is written before
// anything is measured. The tree is built under $TMPDIR, on the disk whose cost
// is wanted; figures from the sanitizer build of the test tree are not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "archive/archive_manager.hpp"
#include "archive/layout.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kChannels = 100;
constexpr int kHours = 30 * 24;
constexpr std::size_t kPackets = 250;
constexpr std::uint32_t kRetentionHours = 31 * 24;  // nothing of the tree is old enough to go

std::string channel_name(int i) { return "ch" + std::to_string(100 + i); }

std::vector<std::uint8_t> ts_like_bytes() {
  std::vector<std::uint8_t> v(kPackets * archive::kTsPacketSize, 0xFF);
  for (std::size_t i = 0; i < v.size(); i += archive::kTsPacketSize) v[i] = archive::kTsSyncByte;
  return v;
}

void write_small(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The 30-day archive, built once per run and removed at exit.
struct Tree {
  fs::path dir;
  std::string root;
  fs::path index_root;

  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "pelorin-archive-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    root = (dir / "archive").string();
    index_root = dir / "indexes";
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t this_hour = now - now % 3600;
    const std::string data(4 * archive::kTsPacketSize, '\x47');
    for (int c = 0; c < kChannels; ++c) {
      for (int h = 1; h <= kHours; ++h) {
        const std::int64_t hour = this_hour - 3600LL * h;
        const auto f = *archive::hour_files(root, index_root, channel_name(c), *archive::hour_stamp(hour));
        if (h == 1 || hour % 86400 == 82800) {
          fs::create_directories(f.day_dir);
          fs::create_directories(f.index_day_dir);
        }
        write_small(f.dvr, data);
        write_small(f.segidx, std::to_string(hour) + ",0,6.000,true\n");
        write_small(f.idx, std::to_string(hour) + "," + std::to_string(hour + 3599));
        write_small(f.cidx, std::string(64, '\0'));
        const timespec times[2] = {{.tv_sec = hour + 3599, .tv_nsec = 0}, {.tv_sec = hour + 3599, .tv_nsec = 0}};
        ::utimensat(AT_FDCWD, f.dvr.c_str(), times, 0);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

struct Writers {
  runtime::Runtime rt{2};
  std::vector<archive::ArchiveManager> managers;
  config::Bytes data{ts_like_bytes()};

  Writers() {
    spdlog::set_level(spdlog::level::warn);
    rt.start();
    auto& t = tree();
    for (int c = 0; c < kChannels; ++c) {
      config::StreamConfig cfg;
      cfg.name = channel_name(c);
      cfg.enable_archive = true;
      cfg.archive_duration_hours = kRetentionHours;
      archive::ArchiveServices services{.disk_limit = [] { return std::uint8_t{95}; }};
      managers.push_back(rt.block_on(archive::ArchiveManager::create(
          cfg, archive::ArchiveLayout{.archive_paths = {t.root}, .index_root = t.index_root}, services)));
    }
    // The first segment of a channel walks its tree once (FullTreeWalk); what is
    // measured is every segment after it.
    for (auto& m : managers) rt.block_on(archive::archive_segment(m, data, "seg", 1.0));
  }
  ~Writers() {
    managers.clear();
    rt.stop();
    rt.join();
  }
};

// One set of writers for the whole run, as a running server keeps them.
Writers& writers() {
  static Writers w;
  return w;
}

runtime::Task<int> join_all(std::vector<runtime::TaskHandle<std::expected<void, std::string>>> handles) {
  int ok = 0;
  for (auto& h : handles) {
    auto r = co_await h.join();
    if (r.status == runtime::JoinStatus::returned && r.value && r.value->has_value()) ++ok;
  }
  co_return ok;
}

void BM_ArchiveSegmentOneAtATime(benchmark::State& state) {
  Writers& w = writers();
  std::size_t next = 0;
  std::int64_t ok = 0;
  for (auto _ : state) {
    auto r = w.rt.block_on(archive::archive_segment(w.managers[next], w.data, "seg", 1.0));
    if (r) ++ok;
    next = (next + 1) % w.managers.size();
  }
  if (ok != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a segment was not recorded");
  state.SetItemsProcessed(ok);
  state.SetBytesProcessed(ok * static_cast<std::int64_t>(w.data.size()));
}
BENCHMARK(BM_ArchiveSegmentOneAtATime)->Name("ArchiveSegment/one_at_a_time")->Iterations(1000)->UseRealTime();

void BM_ArchiveSegmentAllChannels(benchmark::State& state) {
  Writers& w = writers();
  std::int64_t ok = 0;
  for (auto _ : state) {
    std::vector<runtime::TaskHandle<std::expected<void, std::string>>> handles;
    for (auto& m : w.managers)
      handles.push_back(runtime::spawn(w.rt.executor(), archive::archive_segment(m, w.data, "seg", 1.0), "archive"));
    ok += w.rt.block_on(join_all(std::move(handles)));
  }
  if (ok != static_cast<std::int64_t>(state.iterations()) * kChannels) state.SkipWithError("a segment was not recorded");
  state.SetItemsProcessed(ok);
  state.SetBytesProcessed(ok * static_cast<std::int64_t>(w.data.size()));
}
BENCHMARK(BM_ArchiveSegmentAllChannels)->Name("ArchiveSegment/all_channels")->Iterations(10)->UseRealTime();

void BM_PlainAppend(benchmark::State& state) {
  const fs::path dir = tree().dir / "plain";
  fs::create_directories(dir);
  const auto data = ts_like_bytes();
  std::vector<int> dvr, lines;
  for (int c = 0; c < kChannels; ++c) {
    dvr.push_back(::open((dir / (channel_name(c) + ".dvr")).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    lines.push_back(::open((dir / (channel_name(c) + ".segidx")).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  }
  std::size_t next = 0;
  std::int64_t ok = 0;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    const std::string line = std::to_string(1718006399) + "," + std::to_string(offset) + ",1.000,false\n";
    if (::write(dvr[next], data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
        ::write(lines[next], line.data(), line.size()) == static_cast<ssize_t>(line.size()))
      ++ok;
    offset += data.size();
    next = (next + 1) % dvr.size();
  }
  for (int fd : dvr) ::close(fd);
  for (int fd : lines) ::close(fd);
  fs::remove_all(dir);
  state.SetItemsProcessed(ok);
  state.SetBytesProcessed(ok * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_PlainAppend)->Name("PlainAppend")->Iterations(1000)->UseRealTime();

void BM_FullTreeWalk(benchmark::State& state) {
  auto& t = tree();
  std::int64_t files = 0;
  int c = 0;
  for (auto _ : state) {
    const auto dir = *archive::channel_dir(t.root, channel_name(c));
    auto r = archive::walk_day_entries(dir, channel_name(c), [&](const archive::DayEntry&) { ++files; });
    if (!r) state.SkipWithError(r.error().c_str());
    c = (c + 1) % kChannels;
  }
  state.counters["files_per_walk"] = static_cast<double>(files) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullTreeWalk)->Name("FullTreeWalk")->Iterations(200)->UseRealTime();

}  // namespace
