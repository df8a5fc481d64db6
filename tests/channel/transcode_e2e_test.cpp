// A channel with transcoding on, fed by a live ffmpeg source through the whole
// runner: the processed segments carry the new picture size and keep their
// timestamps, and nothing of the transcoder is left behind once the channel has
// stopped. A transcoder that fails or hangs leaves the original segments in place.
#include <sys/stat.h>

#include <cmath>

#include "channel/pipeline.hpp"
#include "channel/runner.hpp"
#include "e2e_support.hpp"
#include "harness/live_sources.hpp"
#include "harness/wait.hpp"
#include "media/live_transcode.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::channel::test {
namespace {

using pelorin::test::eventually;

std::size_t all_permits() { return media::transcode_permits(runtime::usable_cpu_count()); }

// Transcodes still running (also ones that outlived their commit) hold a permit.
bool transcodes_idle() { return media::transcode_gate().available_permits() == all_permits(); }

config::StreamConfig transcoded_channel(std::string name, std::string url) {
  auto cfg = channel_config(std::move(name), {std::move(url)});
  cfg.transcode = true;
  cfg.transcode_settings.resolution = "160x120";
  cfg.transcode_settings.video_bitrate = 300;
  return cfg;
}

TEST(TranscodeEndToEnd, NewPictureSizeKeptTimestampsAndNoLeftovers) {
  ScopedTmpdir tmp;  // before any thread of this test
  pelorin::test::LiveHlsSource source({.media = {.video_size = "320x240"}, .segment_seconds = 1.0});
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  ChannelEnv env;
  ASSERT_TRUE(eventually(transcodes_idle, 30s));
  auto h = env.add_channel(transcoded_channel("tcode", source.channel_url()));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "tcode"));

  // A transcode that misses its 5-second bound leaves that segment untouched, which a
  // loaded machine may do now and then: wait for enough transcoded segments in a row.
  ProcessedLog log;
  auto scaled = [](const Probed& p) { return p.width == 160 && p.height == 120; };
  const bool enough = eventually(
      [&] {
        log.update(env, h);
        return log.count_if(scaled) >= 4 && log.seen().size() >= 6 && h->stream_info_rx.borrow().has_value();
      },
      180s, 500ms);
  const auto info = h->stream_info_rx.borrow();
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 20s)));
  ASSERT_TRUE(enough) << log.seen().size() << " segments, " << log.count_if(scaled) << " scaled";

  const auto& seen = log.seen();
  for (const auto& [order, p] : seen) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(p.ts_packets);
    EXPECT_TRUE(processed_name_fits("tcode", p));
    // Either transcoded, or (past its bound) the source's own picture.
    EXPECT_TRUE(scaled(p) || (p.width == 320 && p.height == 240)) << p.width << "x" << p.height;
    EXPECT_GE(p.video_start, 0.0);
  }
  // Timestamps run on across segments, transcoded or not: each segment starts where the
  // one before it ended. (A transcoder that restarted its clock would start every one near 0.)
  std::size_t pairs = 0;
  for (auto it = seen.begin(); std::next(it) != seen.end(); ++it) {
    const auto& a = it->second;
    const auto& b = std::next(it)->second;
    if (b.order != a.order + 1) continue;
    ++pairs;
    EXPECT_NEAR(b.video_start, a.video_start + a.duration_ms / 1000.0, 0.25) << a.name << " -> " << b.name;
  }
  EXPECT_GE(pairs, 4u);
  EXPECT_GT(seen.rbegin()->second.video_start, seen.begin()->second.video_start + 3.0);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_TRUE(info->resolution == "160x120" || info->resolution == "320x240") << info->resolution;

  // Once the stopped channel's last transcodes are done, no temporary file and no child is left.
  EXPECT_TRUE(env.rt().block_on(h->processed_cache->get_segments()).empty());
  EXPECT_TRUE(eventually(transcodes_idle, 60s));
  EXPECT_TRUE(eventually([&] { return tmp.server_temp_files().empty() && tmp.processes_using() == 0; }, 30s))
      << tmp.server_temp_files().size() << " files, " << tmp.processes_using() << " processes";
}

// A stand-in ffmpeg in a tools folder that notes each run and then fails in one way.
class StandInFfmpeg {
 public:
  explicit StandInFfmpeg(const std::string& failure) : tools_("pelorin-tools") {
    const auto script = tools_ / "ffmpeg";
    pelorin::test::write_file(script, "#!/bin/sh\necho run >> '" + (tools_ / "runs").string() +
                                          "'\nfor a in \"$@\"; do out=\"$a\"; done\nprintf TRANSCODED > \"$out\"\n" +
                                          failure + "\n");
    ::chmod(script.c_str(), 0700);
  }
  media::TranscoderOptions options() const {
    media::TranscoderOptions o;
    o.ffmpeg_path = (tools_ / "ffmpeg").string();
    o.time_limit = 8s;  // past the commit's 5-second bound
    return o;
  }
  std::size_t runs() const { return pelorin::test::read_lines(tools_ / "runs").size(); }

 private:
  pelorin::test::TempDir tools_;
};

TEST(TranscodeEndToEnd, FailingTranscoderLeavesTheOriginalSegments) {
  struct Case {
    const char* what;
    std::string failure;  // the stand-in's last line
    std::string row;      // the channel log row that says so
  };
  const std::vector<Case> cases = {
      {"exits with an error", "echo 'Conversion failed!' >&2; exit 3",
       "ERROR Live transcoding failed - returning original"},
      // Killed at its time limit; the commit has long gone on with the original by then.
      {"hangs", "exec sleep 60", "ERROR Live transcoding failed - returning original"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTmpdir tmp;
    StandInFfmpeg standin(c.failure);
    set_transcoder_options(standin.options());
    {
      pelorin::test::LiveHlsSource source({.media = {.video_size = "320x240"}, .segment_seconds = 1.0});
      ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
      ChannelEnv env;
      ASSERT_TRUE(eventually(transcodes_idle, 30s));
      const std::string name = fmt::format("tfail{}", n++);
      auto h = env.add_channel(transcoded_channel(name, source.channel_url()));
      ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));

      ProcessedLog log;
      const bool enough = eventually(
          [&] { return log.update(env, h) >= 3 && count_rows(env, c.row) >= 1; }, 120s, 500ms);
      // The stop comes while a commit waits for its transcode: what that commit adds
      // after the caches were first cleared must not outlive the run either.
      EXPECT_TRUE(env.rt().block_on(stop_and_wait(h, 20s)));
      EXPECT_TRUE(env.rt().block_on(h->processed_cache->get_segments()).empty());
      EXPECT_TRUE(env.rt().block_on(h->raw_cache->get_all_segments()).empty());
      ASSERT_TRUE(enough) << log.seen().size() << " segments";
      EXPECT_GE(standin.runs(), 1u);
      for (const auto& [order, p] : log.seen()) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(processed_name_fits(name, p));
        EXPECT_TRUE(p.ts_packets) << "the stand-in's output must never be served";
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
      }
      // Orders run on: a failed transcode loses no segment.
      std::int64_t prev = -1;
      for (const auto& [order, p] : log.seen()) {
        if (prev >= 0) {
          EXPECT_EQ(order, prev + 1);
        }
        prev = order;
      }
      EXPECT_TRUE(eventually(transcodes_idle, 60s));
      EXPECT_TRUE(eventually([&] { return tmp.server_temp_files().empty() && tmp.processes_using() == 0; }, 30s));
    }
    set_transcoder_options(std::nullopt);
  }
}

}  // namespace
}  // namespace pelorin::channel::test
