// Timeshift playlist building over 1-hour, 24-hour and 7-day windows of a fully
// recorded archive (a segment every 5 s), and segment extraction from a warm page
// cache. References in the same run: reading the window's .segidx files raw (the
// floor any playlist builder pays) and a bare pread of the segment's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/extract.hpp"
#include "archive/layout.hpp"
#include "archive/local_playlist.hpp"
#include "archive/segment_cache.hpp"
#include "config/file_io.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelorin::archive;

constexpr std::int64_t kStart = 1717977600;  // 2024-06-10 00:00:00 UTC
constexpr int kDays = 7;
constexpr std::size_t kPacketsPerSegment = 4;

struct Tree {
  fs::path dir;
  std::shared_ptr<ArchiveSetup> setup;
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Seven days recorded on one root, a segment every 5 s with a key frame each time.
const Tree& tree() {
  static const Tree t = [] {
    Tree t;
    t.dir = fs::temp_directory_path() / fmt::format("pelorin-playback-bench-{}", getpid());
    auto setup = std::make_shared<ArchiveSetup>();
    setup->stream_name = "bench";
    setup->archive_paths = {(t.dir / "root").string()};
    setup->index_root = t.dir / "indexes";
    std::string segment(kPacketsPerSegment * kTsPacketSize, '\xAB');
    for (std::size_t p = 0; p < kPacketsPerSegment; ++p) segment[p * kTsPacketSize] = '\x47';
    for (std::int64_t hour = kStart; hour < kStart + kDays * 86400; hour += 3600) {
      auto f = *hour_files(setup->archive_paths[0], setup->index_root, "bench", *hour_stamp(hour));
      fs::create_directories(f.day_dir);
      fs::create_directories(f.index_day_dir);
      std::ofstream dvr(f.dvr, std::ios::binary), segidx(f.segidx, std::ios::binary), idx(f.idx, std::ios::binary);
      for (int i = 0; i < 720; ++i) {
        dvr << segment;
        segidx << fmt::format("{},{},5.000,true\n", hour + 5 * i, i * segment.size());
      }
      idx << fmt::format("{},{}", hour, hour + 3595);
    }
    t.setup = std::move(setup);
    return t;
  }();
  return t;
}

void BM_LocalPlaylist(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto& t = tree();
  const PlaylistSource source{t.setup, true};
  SegmentCache cache;
  const std::int64_t duration = state.range(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto p = local_archive_playlist_now(source, kStart + 2, duration, "token", cache, kStart + kDays * 86400);
    if (!p) {
      state.SkipWithError(p.error().c_str());
      return;
    }
    bytes = p->size();
    benchmark::DoNotOptimize(p);
    cache.cleanup();
  }
  state.counters["playlist_bytes"] = static_cast<double>(bytes);
}
// Five days (86 400 entries) is near the most a playlist may list; seven days is refused.
BENCHMARK(BM_LocalPlaylist)->Arg(3600)->Arg(86400)->Arg(5 * 86400)->Unit(benchmark::kMillisecond);

// Reference: the window's .segidx files read whole, nothing parsed.
void BM_RawSegidxRead(benchmark::State& state) {
  const auto& t = tree();
  const std::int64_t duration = state.range(0);
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::int64_t hour = kStart; hour < kStart + duration; hour += 3600) {
      auto f = *hour_files(t.setup->archive_paths[0], t.setup->index_root, "bench", *hour_stamp(hour));
      auto text = pelorin::config::read_file_bytes(f.segidx);
      if (text) total += text->size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_RawSegidxRead)->Arg(3600)->Arg(86400)->Arg(7 * 86400)->Unit(benchmark::kMillisecond);

void BM_ExtractSegment(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto& t = tree();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto seg = extract_dvr_segment_now(*t.setup, kStart + 86400 + 5 * (i++ % 720));
    if (!seg) {
      state.SkipWithError(seg.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(seg);
  }
  state.SetBytesProcessed(state.iterations() * kPacketsPerSegment * kTsPacketSize);
}
BENCHMARK(BM_ExtractSegment);

// Reference: the same bytes by one pread, no index at all.
void BM_RawPread(benchmark::State& state) {
  const auto& t = tree();
  auto f = *hour_files(t.setup->archive_paths[0], t.setup->index_root, "bench", *hour_stamp(kStart + 86400));
  const int fd = ::open(f.dvr.c_str(), O_RDONLY);
  std::string buf(kPacketsPerSegment * kTsPacketSize, '\0');
  std::int64_t i = 0;
  for (auto _ : state) {
    auto n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>((i++ % 720) * buf.size()));
    benchmark::DoNotOptimize(n);
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_RawPread);

}  // namespace
