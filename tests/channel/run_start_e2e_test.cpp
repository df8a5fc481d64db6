// A run's start against a real ffmpeg HLS source that lists 20 dated segments: the
// first pass starts near the live edge, the backlog it takes is placed back from the
// clock by the media after it (distinct names, no "-1" suffixes, names, live dates and
// archive seconds agreeing), and a restart in the middle of a recording takes up
// after what the previous run took: no byte recorded twice, orders (the live media
// sequence) rising.
#include <regex>
#include <set>
#include <thread>

#include "archive/chunk_index.hpp"
#include "archive/segment_clock.hpp"
#include "channel/pipeline.hpp"
#include "channel/run_state.hpp"
#include "channel_env.hpp"
#include "harness/live_sources.hpp"
#include "harness/log_capture.hpp"

namespace pelorin::channel::test {
namespace {

struct Recorded {
  std::int64_t second = 0;
  std::string bytes;
};

// Every recorded segment of the channel, cut from its hour's data file by the index.
std::vector<Recorded> recorded_segments(const std::filesystem::path& root, const std::string& name) {
  std::vector<Recorded> out;
  std::error_code ec;
  const auto index_dir = root / "indexes" / name;
  for (std::filesystem::recursive_directory_iterator it(index_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".segidx") continue;
    const auto rel = std::filesystem::relative(it->path(), index_dir);
    auto dvr = root / name / rel;
    dvr.replace_extension(".dvr");
    const std::string data = pelorin::test::read_file(dvr);
    std::vector<archive::SegmentIndexEntry> entries;
    for (auto& line : pelorin::test::read_lines(it->path()))
      if (auto e = archive::parse_segidx_line(line)) entries.push_back(*e);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto from = entries[i].offset;
      const auto to = i + 1 < entries.size() ? entries[i + 1].offset : data.size();
      EXPECT_LE(from, to);
      EXPECT_LE(to, data.size());
      out.push_back({entries[i].timestamp, data.substr(from, to - from)});
    }
  }
  return out;
}

// A channel handle whose recorder keeps everything (no disk limit on the test machine's disk).
std::shared_ptr<StreamHandle> recording_channel(ChannelEnv& env, const config::StreamConfig& cfg) {
  auto h = env.add_channel(cfg);
  archive::ArchiveServices services;
  services.disk_limit = [] { return std::uint8_t{100}; };
  h->archive_manager->manager = env.rt().block_on(archive::ArchiveManager::create(
      cfg,
      archive::ArchiveLayout{.archive_paths = {env.archive_root().string()}, .index_root = env.archive_root() / "indexes"},
      services));
  return h;
}

TEST(RunStart, FirstPassNearTheEdgeAndARestartMidRecording) {
  pelorin::test::LiveHlsSource source(
      {.media = {.video_size = "320x240"}, .segment_seconds = 1.0, .list_size = 20, .program_date_time = true});
  ASSERT_TRUE(source.wait_ready(20, std::chrono::seconds(90))) << source.ffmpeg_log();
  pelorin::test::CapturedLogs logs;
  ChannelEnv env;
  auto cfg = channel_config("restart", {source.channel_url()});
  cfg.enable_archive = true;
  auto h = recording_channel(env, cfg);
  const auto started = std::chrono::system_clock::now();
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "restart"));

  // The first pass: the newest five of the twenty listed, placed back by the media after them.
  std::vector<config::SegmentInfo> first_run;
  ASSERT_TRUE(env.wait_until(
      [&] {
        first_run = env.rt().block_on(h->processed_cache->get_segments());
        return first_run.size() >= 8;
      },
      60s));
  EXPECT_EQ(first_run.front().order, 0);
  static const std::regex suffixed(R"(-[0-9]{5,}-[0-9]+\.ts$)");
  for (std::size_t i = 0; i < first_run.size(); ++i) {
    const auto& s = first_run[i];
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.start.has_value());
    EXPECT_FALSE(std::regex_search(s.name, suffixed));
    EXPECT_EQ(s.pdt, s.start);  // the live date is the placed start
    EXPECT_EQ(s.name, processed_segment_name("restart", *s.start, s.duration_ms));
    // Near the edge: no segment from the far end of the source's 20-second list.
    EXPECT_GE(*s.start, started - 9s);
    if (i > 0) {
      const auto& prev = first_run[i - 1];
      const auto gap = *s.start - (*prev.start + std::chrono::milliseconds(prev.duration_ms));
      EXPECT_LE(std::chrono::abs(gap), archive::kSourceDateTolerance) << "spaced by the media, not squeezed";
      EXPECT_GT(archive::segment_second(*s.start), archive::segment_second(*prev.start));
    }
  }
  EXPECT_EQ(logs.count("Source dates of restart"), 0u);

  // Stopped in the middle of the recording, and started again as a restart does: a fresh handle.
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 15s)));
  const auto before = recorded_segments(env.archive_root(), "restart");
  ASSERT_GE(before.size(), first_run.size());
  std::int64_t last_order = -1;
  for (const auto& s : first_run) last_order = std::max(last_order, s.order);
  const auto saved = load_run_state(run_state_path(env.archive_root() / "indexes", "restart"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_GT(saved->next_order, static_cast<std::uint64_t>(last_order));
  std::this_thread::sleep_for(2500ms);  // the source moves on by a few segments, still listing the last one taken

  auto h2 = recording_channel(env, cfg);
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "restart"));
  std::vector<config::SegmentInfo> second_run;
  ASSERT_TRUE(env.wait_until(
      [&] {
        second_run = env.rt().block_on(h2->processed_cache->get_segments());
        return second_run.size() >= 4;
      },
      60s));
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h2, 15s)));
  EXPECT_EQ(logs.count("Resuming restart after"), 1u);
  // Orders (the live media sequence and the DASH numbers) go on rising from the previous run.
  EXPECT_EQ(second_run.front().order, static_cast<std::int64_t>(saved->next_order));
  for (std::size_t i = 1; i < second_run.size(); ++i) EXPECT_GT(second_run[i].order, second_run[i - 1].order);

  // The archive holds every segment once: no byte-identical repeat, seconds rising.
  const auto after = recorded_segments(env.archive_root(), "restart");
  EXPECT_GE(after.size(), before.size() + second_run.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_TRUE(seen.insert(after[i].bytes).second) << "segment " << i << " at " << after[i].second << " recorded twice";
    if (i > 0) {
      EXPECT_GT(after[i].second, after[i - 1].second) << "segment " << i;
    }
  }
  // Names and archive seconds agree.
  std::set<std::int64_t> seconds;
  for (const auto& r : after) seconds.insert(r.second);
  for (const auto* run : {&first_run, &second_run})
    for (const auto& s : *run) EXPECT_TRUE(seconds.contains(archive::segment_second(*s.start))) << s.name;
}

}  // namespace
}  // namespace pelorin::channel::test
