// Whole channels run in-process against loopback sources made by ffmpeg: a DASH
// source, a continuous MPEG-TS source that drops its connection and comes back,
// and faulty upstreams that must never stop or crash the channel.
#include <set>

#include "channel/runner.hpp"
#include "e2e_support.hpp"
#include "harness/fake_http.hpp"
#include "harness/live_sources.hpp"
#include "harness/ts_relay.hpp"
#include "harness/wait.hpp"

namespace pelorin::channel::test {
namespace {

using pelorin::test::eventually;

bool running(const std::shared_ptr<StreamHandle>& h) { return !h->stop_rx.borrow() && h->run->running(); }

std::vector<std::int64_t> orders_of(const ProcessedLog& log) {
  std::vector<std::int64_t> out;
  for (const auto& [o, p] : log.seen()) out.push_back(o);
  return out;
}

// Orders one apart from the first to the last: nothing fell out between fetcher and cache.
void expect_no_order_lost(const ProcessedLog& log) {
  const auto orders = orders_of(log);
  for (std::size_t i = 1; i < orders.size(); ++i) EXPECT_EQ(orders[i], orders[i - 1] + 1) << "after " << orders[i - 1];
}

void expect_unique_names(const ProcessedLog& log) {
  std::set<std::string> names;
  for (const auto& [o, p] : log.seen()) EXPECT_TRUE(names.insert(p.name).second) << "twice: " << p.name;
}

TEST(SourcesEndToEnd, DashSourceFillsTheProcessedCache) {
  pelorin::test::LiveDashSource source({.media = {.video_size = "320x240"}, .segment_seconds = 1.0});
  ASSERT_TRUE(source.wait_ready(3)) << source.ffmpeg_log();
  ChannelEnv env;
  auto h = env.add_channel(channel_config("dashch", {source.channel_url()}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "dashch"));

  ProcessedLog log(false);
  const bool enough = eventually([&] { return log.update(env, h) >= 8; }, 90s, 250ms);
  const auto cached = env.rt().block_on(h->processed_cache->get_all_segments());
  EXPECT_TRUE(running(h));
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 20s)));
  ASSERT_TRUE(enough) << log.seen().size() << " segments\n" << source.ffmpeg_log();

  expect_no_order_lost(log);
  expect_unique_names(log);
  for (const auto& [o, p] : log.seen()) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(processed_name_fits("dashch", p));
    EXPECT_GE(p.duration_ms, 500u);
    EXPECT_LE(p.duration_ms, 2000u);
    EXPECT_GE(p.bytes, 100u);
  }
  // Media segments are passed on exactly as the source sent them: fragmented MP4.
  for (const auto& s : cached) {
    ASSERT_GE(s.data.size(), 8u);
    const std::string box(reinterpret_cast<const char*>(s.data.span().data()) + 4, 4);
    EXPECT_TRUE(box == "moof" || box == "styp" || box == "sidx") << s.name << ": " << box;
  }
  EXPECT_GE(count_rows(env, "INFO Successfully fetched MPD: HTTP status 200 OK"), 1u);
}

TEST(SourcesEndToEnd, MpegTsSourceDropsAndComesBackWithoutLosingSegments) {
  // Key frames 3 s apart: the cutter measures honest durations (no discontinuity).
  pelorin::test::LiveTsSource source({.media = {.video_size = "320x240"}, .segment_seconds = 3.0});
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();
  pelorin::test::CuttableTsRelay relay(source);
  ChannelEnv env;
  auto h = env.add_channel(channel_config("tsch", {relay.channel_url(), relay.channel_url("?second")}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "tsch"));

  ProcessedLog log(false);
  auto have = [&](std::size_t n) { return eventually([&] { return log.update(env, h) >= n; }, 90s, 250ms); };
  ASSERT_TRUE(have(3)) << source.ffmpeg_log();

  // The upstream drops the connection and refuses new ones for a while, then comes back.
  const auto before_drop = relay.connections();
  relay.set_down(true);
  relay.cut();
  ASSERT_TRUE(eventually([&] { return relay.connections() >= before_drop + 3; }, 30s));
  relay.set_down(false);
  const auto after_drop = log.seen().size();
  ASSERT_TRUE(have(after_drop + 3));

  // A switch to the other source restarts the fetch task: its counting goes on too. (The
  // source monitor may already have moved the channel while the upstream was down.)
  const auto starts = count_rows(env, "INFO Starting MPEG-TS stream fetch for tsch");
  const auto connects = count_rows(env, "INFO Successfully connected to MPEG-TS source");
  h->config_tx.send_modify([](config::StreamConfig& c) { c.active_source_index = 1 - c.active_source_index; });
  ASSERT_TRUE(eventually([&] { return count_rows(env, "INFO Starting MPEG-TS stream fetch for tsch") > starts; }, 30s));
  ASSERT_TRUE(
      eventually([&] { return count_rows(env, "INFO Successfully connected to MPEG-TS source") > connects; }, 30s));
  const auto after_switch = log.seen().size();
  ASSERT_TRUE(have(after_switch + 3));
  EXPECT_TRUE(running(h));
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 20s)));

  expect_no_order_lost(log);
  expect_unique_names(log);
  // A connection that ends mid-segment (the switch, the stop) hands on the part it has
  // rather than losing it: at most those two come out short.
  std::size_t short_parts = 0;
  for (const auto& [o, p] : log.seen()) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(processed_name_fits("tsch", p));
    EXPECT_TRUE(p.ts_packets);
    if (p.duration_ms < 1000u) ++short_parts;
    EXPECT_LE(p.duration_ms, 10000u);
  }
  EXPECT_LE(short_parts, 2u);
  EXPECT_GE(count_rows(env, "INFO Successfully connected to MPEG-TS source"), 3u);
  EXPECT_EQ(count_rows(env, "Detected gap in segment sequence"), 0u);
}

// A media playlist whose segments are not media: twelve of them, so that one pass
// reaches the limit of ten failed segments in a row.
class PlaylistOfNonMedia {
 public:
  explicit PlaylistOfNonMedia(std::string body) {
    std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 12; ++i) list += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
    http_.on("GET", "/live/index.m3u8", pelorin::test::Reply::text(200, list, "application/vnd.apple.mpegurl"));
    http_.on("GET", "/live/s*", pelorin::test::Reply::text(200, std::move(body), "video/mp2t"));
  }
  explicit PlaylistOfNonMedia(pelorin::test::Reply segment_reply) {
    http_.on("GET", "/live/index.m3u8",
             pelorin::test::Reply::text(200,
                                        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                        "#EXTINF:1.0,\ns0.ts\n",
                                        "application/vnd.apple.mpegurl"));
    http_.on("GET", "/live/s*", std::move(segment_reply));
  }
  std::string channel_url() const { return pelorin::test::with_scheme(http_.url("/live/index.m3u8"), "hls"); }

 private:
  pelorin::test::FakeHttpServer http_;
};

TEST(SourcesEndToEnd, FaultySourcesNeverStopTheChannel) {
  // Large enough that only the content check can turn them away.
  const std::string html = "<!DOCTYPE html>\n<html><body>" + std::string(4000, 'x') + "</body></html>\n";
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + std::string(4000, '#') + "\n";
  PlaylistOfNonMedia html_segments(html);
  PlaylistOfNonMedia playlist_segments(playlist);
  PlaylistOfNonMedia stalled_segments(
      pelorin::test::Reply::fault_reply(pelorin::test::Reply::Fault::stall_before_status));
  pelorin::test::FaultyUpstream stalled_playlist(pelorin::test::FaultyUpstream::Kind::stall_before_status);

  struct Case {
    std::string channel;
    std::string url;
    std::vector<std::string> rows;  // channel log rows that must appear
  };
  const std::vector<Case> cases = {
      {"deadhls", "hls://127.0.0.1:9/live/index.m3u8", {"ERROR Failed to fetch playlist: "}},
      {"deaddash", "dash://127.0.0.1:9/live/manifest.mpd", {"ERROR Failed to fetch MPD: "}},
      {"htmlsegs",
       html_segments.channel_url(),
       {"WARN Invalid segment format: " + std::to_string(html.size()) + " bytes from http://127.0.0.1:",
        "ERROR Too many segment fetch failures"}},
      {"m3usegs",
       playlist_segments.channel_url(),
       {"WARN Invalid segment format: " + std::to_string(playlist.size()) + " bytes from http://127.0.0.1:",
        "ERROR Too many segment fetch failures"}},
      {"stallsegs", stalled_segments.channel_url(), {"ERROR Timeout fetching segment http://127.0.0.1:"}},
      {"stallpl", stalled_playlist.channel_url(), {"ERROR Timeout fetching playlist"}},
  };

  ChannelEnv env;
  const auto base = live_supervisor_count();
  std::vector<std::shared_ptr<StreamHandle>> handles;
  for (const auto& c : cases) {
    handles.push_back(env.add_channel(channel_config(c.channel, {c.url})));
    ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), c.channel));
  }

  auto has_row = [&](const std::string& channel, const std::string& text) {
    for (const auto& r : env.stream_rows_of(channel))
      if (r.find(text) != std::string::npos) return true;
    return false;
  };
  // Generous: the stalls take 10 and 15 s before the client gives up, and the
  // dead sources back off between attempts.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    for (const auto& row : c.rows) {
      EXPECT_TRUE(eventually([&] { return has_row(c.channel, row); }, 90s)) << c.channel << ": " << row;
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.channel);
    EXPECT_TRUE(running(handles[i]));
    EXPECT_TRUE(env.rt().block_on(handles[i]->processed_cache->get_segments()).empty());
    // A fetcher that gave up is replaced by the supervisor.
    EXPECT_TRUE(eventually([&] { return has_fetch_task(c.channel); }, 10s));
  }
  // Channels whose fetcher gave up on the source got a new one.
  for (const auto* name : {"htmlsegs", "m3usegs"}) {
    auto starts = [&] {
      std::size_t n = 0;
      for (const auto& r : env.stream_rows_of(name)) n += r.starts_with("INFO Starting HLS stream fetch for");
      return n;
    };
    EXPECT_TRUE(eventually([&] { return starts() >= 2; }, 30s)) << name;
  }
  EXPECT_EQ(live_supervisor_count(), base + cases.size());

  // Every channel stops cleanly, also with a stalled request in flight.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(env.rt().block_on(stop_and_wait(handles[i], 20s))) << cases[i].channel;
    EXPECT_FALSE(has_fetch_task(cases[i].channel));
  }
  EXPECT_EQ(live_supervisor_count(), base);
}

}  // namespace
}  // namespace pelorin::channel::test
