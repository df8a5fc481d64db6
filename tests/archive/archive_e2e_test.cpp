// The recorder through the real binary, fed by a live ffmpeg HLS source: the
// hour files it writes and their indexes, retention of an old hour, and the disk
// limit on a small tmpfs mounted in the server's own mount namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "archive/chunk_index.hpp"
#include "archive/layout.hpp"
#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/live_sources.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"
#include "archive_env.hpp"
#include "index_checks.hpp"

namespace pelorin::archive::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorin::test::LiveHlsSource;
using pelorin::test::ServerProcess;

nlohmann::json archived_channel(const std::string& name, const std::string& url, int retention_hours) {
  auto c = pelorin::test::channel_definition(name, {url});
  c["enable_archive"] = true;
  c["archive_duration_hours"] = retention_hours;
  return c;
}

std::int64_t unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count(); }

// An hour recorded before the server started: a data file of `bytes` sync
// bytes modified at `mtime`, and its three index files.
HourFiles seed_hour(const fs::path& root, const fs::path& index_root, const std::string& name, std::int64_t hour,
                    std::size_t bytes, std::int64_t mtime) {
  const auto f = *hour_files(root, index_root, name, *hour_stamp(hour));
  fs::create_directories(f.day_dir);
  fs::create_directories(f.index_day_dir);
  pelorin::test::write_file(f.dvr, std::string(bytes, '\x47'));
  pelorin::test::write_file(f.segidx, fmt::format("{},0,1.000,true\n", hour));
  pelorin::test::write_file(f.idx, fmt::format("{},{}", hour, hour));
  pelorin::test::write_file(f.cidx, "CIDX");
  const timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, f.dvr.c_str(), times, 0), 0);
  return f;
}

bool indexes_present(const HourFiles& f) {
  return fs::exists(f.idx) || fs::exists(f.segidx) || fs::exists(f.cidx);
}

// The .dvr files below a channel's folder, oldest name first.
std::vector<fs::path> data_files(const fs::path& channel_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(channel_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".dvr") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t line_count(const fs::path& p) { return pelorin::test::read_lines(p).size(); }

TEST(ArchiveRecording, LiveChannelIsRecordedIntoValidHourFilesWithMatchingIndexes) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource upstream;
  ASSERT_TRUE(upstream.wait_ready(2)) << upstream.ffmpeg_log();

  ServerProcess server;
  const fs::path root = server.var_lib_dir() / "archive";  // /var/lib/pelorin/archive inside
  const fs::path index_root = server.work_dir() / "indexes";
  // Retention of 2 hours: a three-day-old hour goes, one from an hour ago stays.
  const std::int64_t now = unix_now();
  const auto old_hour = seed_hour(root, index_root, "rec", at(2024, 1, 1, 5, 0, 0), 188 * 4, now - 3 * 86400);
  const auto recent_hour = seed_hour(root, index_root, "rec", at(2024, 1, 1, 6, 0, 0), 188 * 4, now - 3600);

  auto settings = server.base_settings();
  settings["disk_limit"] = 100;
  server.write_settings(settings);
  server.write_channels(nlohmann::json::array({archived_channel("rec", upstream.channel_url(), 2)}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  // Eight segments recorded, then the source goes away and the files stand still.
  ASSERT_TRUE(pelorin::test::eventually(
      [&] {
        std::size_t lines = 0;
        for (const auto& dvr : data_files(root / "rec")) {
          if (dvr == old_hour.dvr || dvr == recent_hour.dvr) continue;
          lines += line_count(index_companions(index_root, "rec", dvr).segidx);
        }
        return lines >= 8;
      },
      60s))
      << server.output();
  upstream.stop();
  std::string before;
  ASSERT_TRUE(pelorin::test::eventually(
      [&] {
        std::string sizes;
        for (const auto& dvr : data_files(root / "rec")) sizes += fmt::format("{}:{};", dvr.string(), fs::file_size(dvr));
        const bool still = sizes == before;
        before = sizes;
        return still;
      },
      30s, 3s));

  EXPECT_FALSE(fs::exists(old_hour.dvr));
  EXPECT_FALSE(indexes_present(old_hour));
  EXPECT_TRUE(fs::exists(recent_hour.dvr));
  EXPECT_TRUE(fs::exists(recent_hour.segidx));

  std::size_t recorded = 0;
  for (const auto& dvr : data_files(root / "rec")) {
    if (dvr == recent_hour.dvr) continue;
    SCOPED_TRACE(dvr.string());
    // {root}/rec/YYYY/MM/DD/HH.dvr of the time it was recorded.
    const std::string rel = fs::relative(dvr, root).string();
    EXPECT_TRUE(std::regex_match(rel, std::regex(R"(rec/20\d\d/\d\d/\d\d/\d\d\.dvr)"))) << rel;
    const auto idx = index_companions(index_root, "rec", dvr);
    expect_hour_consistent(dvr, idx.segidx, idx.cidx);
    const auto lines = segidx_entries(idx.segidx);
    ASSERT_FALSE(lines.empty());
    recorded += lines.size();
    const auto stamp = hour_stamp(lines.front().timestamp);
    EXPECT_EQ(dvr.filename().string(), hour_text(*stamp) + ".dvr");
    EXPECT_EQ(dvr.parent_path(), root / "rec" / year_text(*stamp) / month_text(*stamp) / day_text(*stamp));
    for (const auto& l : lines) {
      EXPECT_NEAR(l.duration, 1.0, 0.5);
      EXPECT_EQ(hour_stamp(l.timestamp), stamp);
      EXPECT_LE(std::abs(l.timestamp - now), 600);
    }
    EXPECT_TRUE(lines.front().iframe);
    auto range = parse_range(pelorin::test::read_file(idx.idx));
    ASSERT_TRUE(range.two_numbers()) << pelorin::test::read_file(idx.idx);
    EXPECT_LE(*range.start, lines.front().timestamp);
    EXPECT_GE(*range.end, lines.back().timestamp);
    // A valid transport stream from end to end.
    auto decode = pelorin::test::run_command({"ffmpeg", "-v", "error", "-i", dvr.string(), "-f", "null", "-"}, 120s);
    EXPECT_TRUE(decode.success()) << decode.err;
    EXPECT_EQ(decode.err, "");
  }
  EXPECT_GE(recorded, 8u);
}

TEST(ArchiveRecording, DiskLimitDeletesTheOldestHoursOnASmallDisk) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource upstream;
  ASSERT_TRUE(upstream.wait_ready(2)) << upstream.ffmpeg_log();

  // What the 16 MiB disk holds when the server starts: four 2 MiB hours of the
  // recording channel and two older ones of a channel that is not running.
  pelorin::test::TempDir seed("pelorin-disk-seed");
  pelorin::test::TempDir dummy_index("pelorin-disk-index");
  constexpr std::size_t kHourBytes = 2 << 20;
  const std::int64_t now = unix_now();
  std::vector<std::int64_t> hours;
  for (unsigned h = 0; h < 4; ++h) hours.push_back(at(2024, 1, 2, h, 0, 0));
  ServerProcess server({.namespace_setup =
                            "mkdir -p /var/lib/pelorin/small && mount -t tmpfs -o size=16m tmpfs /var/lib/pelorin/small && "
                            "cp -a '" + seed.path().string() + "/.' /var/lib/pelorin/small/"});
  const fs::path index_root = server.work_dir() / "indexes";
  std::vector<HourFiles> own, foreign;
  for (std::size_t i = 0; i < hours.size(); ++i)
    own.push_back(seed_hour(seed.path(), index_root, "fill", hours[i], kHourBytes, now - 86400 + 3600 * static_cast<std::int64_t>(i)));
  for (unsigned h = 0; h < 2; ++h)
    foreign.push_back(seed_hour(seed.path(), dummy_index.path(), "keep", at(2024, 1, 1, h, 0, 0), kHourBytes, now - 5 * 86400));

  auto settings = server.base_settings();
  settings["archive_path"] = nlohmann::json::array({"/var/lib/pelorin/small"});
  settings["disk_limit"] = 60;
  server.write_settings(settings);
  server.write_channels(nlohmann::json::array({archived_channel("fill", upstream.channel_url(), 0)}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  const auto inside = [&](const fs::path& seeded) {
    return server.namespace_path("/var/lib/pelorin/small") / fs::relative(seeded, seed.path());
  };
  // 75 % used: above 60, so the oldest hours on the disk go until at most 55 %: two
  // of them, the stopped channel's older hour first (its newest stays), then the
  // recording channel's oldest.
  ASSERT_TRUE(pelorin::test::eventually([&] { return !fs::exists(inside(own[0].dvr)); }, 60s)) << server.output();
  ASSERT_TRUE(pelorin::test::eventually(
      [&] {
        for (const auto& dvr : data_files(server.namespace_path("/var/lib/pelorin/small/fill")))
          if (std::find_if(own.begin(), own.end(), [&](const HourFiles& f) { return inside(f.dvr) == dvr; }) == own.end())
            return line_count(index_companions(index_root, "fill", dvr).segidx) >= 3;
        return false;
      },
      60s))
      << server.output();
  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i].dvr.string());
    EXPECT_EQ(fs::exists(inside(own[i].dvr)), i >= 1);
    EXPECT_EQ(indexes_present(own[i]), i >= 1);
  }
  EXPECT_FALSE(fs::exists(inside(foreign[0].dvr))) << foreign[0].dvr;
  EXPECT_TRUE(fs::exists(inside(foreign[1].dvr))) << foreign[1].dvr;
  EXPECT_TRUE(server.wait_for_log("Removing oldest file: /var/lib/pelorin/small/keep/2024/01/01/00.dvr to free space for stream fill"));
  EXPECT_TRUE(server.wait_for_log("Removing oldest file: /var/lib/pelorin/small/fill/2024/01/02/00.dvr to free space for stream fill"));
  EXPECT_EQ(pelorin::test::count_occurrences(server.log_text(), "Removing oldest file:"), 2u);
}

}  // namespace
}  // namespace pelorin::archive::test
