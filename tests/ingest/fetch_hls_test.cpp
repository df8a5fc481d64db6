#include "ingest/fetch_hls.hpp"

#include <fstream>

#include <fmt/format.h>

#include "fetch_test_support.hpp"
#include "harness/files.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "runtime/time_text.hpp"
#include "live_source.hpp"
#include "ingest/holding_source.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;
using test::TestChannel;

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

runtime::JoinResult<FetchResult> stop_and_join(TestChannel& ch, runtime::TaskHandle<FetchResult>& task) {
  ch.stop_tx.send(true);
  auto joined = ch.rt.block_on(task.join_for(10s));
  EXPECT_TRUE(joined.has_value()) << "fetch task did not stop";
  return joined.value_or(runtime::JoinResult<FetchResult>{});
}

TEST(FetchHls, LiveMediaPlaylistFillsTheRawCache) {
  test::TempDir dir;
  auto ffmpeg = test::start_live_hls(dir.path());
  ASSERT_TRUE(test::wait_for_file(dir.path() / "index.m3u8", 15000));
  test::StaticServer server(dir.path());
  TestChannel ch("news", {"hls://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/index.m3u8"});
  ch.order_counter->store(40);  // a channel whose earlier task already took orders
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  const auto segs = ch.wait_segments(6, 30s);
  const auto joined = stop_and_join(ch, task);
  EXPECT_EQ(joined.status, runtime::JoinStatus::returned);
  ASSERT_TRUE(joined.value && *joined.value);

  ASSERT_GE(segs.size(), 6u);
  test::expect_well_formed(segs);
  EXPECT_EQ(segs.front().order, 40);
  for (const auto& s : segs) {
    EXPECT_TRUE(s.name.starts_with("seg") && s.name.ends_with(".ts")) << s.name;
    EXPECT_EQ(s.data.span()[0], 0x47);
    EXPECT_GE(s.duration_ms, 900u);
    EXPECT_LE(s.duration_ms, 1100u);
  }
  EXPECT_TRUE(ch.has_row("INFO Starting HLS stream fetch for news"));
  EXPECT_TRUE(ch.has_row("INFO Successfully fetched playlist: HTTP status 200 OK"));
  EXPECT_TRUE(ch.has_row("INFO Stopped HLS stream fetch due to global stop"));
  // The password never reaches the log rows.
  for (const auto& r : ch.log_rows()) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
  EXPECT_TRUE(ch.has_row("user:***@127.0.0.1"));
}

TEST(FetchHls, MasterPlaylistPicksTheMiddleVariant) {
  test::TempDir dir;
  auto ffmpeg = test::start_live_hls(dir.path() / "mid");
  std::filesystem::create_directories(dir.path() / "mid");
  ASSERT_TRUE(test::wait_for_file(dir.path() / "mid" / "index.m3u8", 15000));
  write_file(dir.path() / "master.m3u8",
             "#EXTM3U\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080\nhigh/index.m3u8\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720\nmid/index.m3u8\n");
  test::StaticServer server(dir.path());
  TestChannel ch("multi", {"hls://127.0.0.1:" + std::to_string(server.port()) + "/master.m3u8"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  const auto segs = ch.wait_segments(3, 30s);
  stop_and_join(ch, task);
  ASSERT_GE(segs.size(), 3u);
  test::expect_well_formed(segs);
  EXPECT_TRUE(ch.has_row("INFO Received master playlist, selecting best variant"));
  EXPECT_TRUE(ch.has_row("/mid/index.m3u8 (bitrate: 1500000)"));
  EXPECT_FALSE(ch.has_row("low/index.m3u8 (bitrate"));
}

TEST(FetchHls, HtmlPagesInsteadOfSegmentsEndTheTask) {
  test::TempDir dir;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(4000, 'x') + "</body></html>";
  for (int i = 0; i < 12; ++i) {
    playlist += "#EXTINF:2.0,\nbad" + std::to_string(i) + ".ts\n";
    write_file(dir.path() / ("bad" + std::to_string(i) + ".ts"), page);
  }
  write_file(dir.path() / "index.m3u8", playlist);
  test::StaticServer server(dir.path());
  TestChannel ch("broken", {"hls://127.0.0.1:" + std::to_string(server.port()) + "/index.m3u8"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  auto joined = ch.rt.block_on(task.join_for(30s));
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->value);
  ASSERT_FALSE(*joined->value);
  EXPECT_EQ(joined->value->error(), "Too many segment fetch failures");
  EXPECT_TRUE(ch.segments().empty());
  EXPECT_TRUE(ch.has_row("WARN Invalid segment format: " + std::to_string(page.size()) + " bytes from http://127.0.0.1:" +
                         std::to_string(server.port()) + "/bad0.ts (detected as Unknown)"));
  EXPECT_TRUE(ch.has_row("ERROR Too many segment fetch failures"));
  const auto st = ch.statuses();
  EXPECT_NE(std::find(st.begin(), st.end(), SourceStatus{0, false}), st.end());
}

TEST(FetchHls, EmptyPlaylistsAndDeadPort) {
  test::TempDir dir;
  write_file(dir.path() / "index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n");
  test::StaticServer server(dir.path());
  TestChannel ch("empty", {"hls://127.0.0.1:" + std::to_string(server.port()) + "/index.m3u8"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  EXPECT_TRUE(ch.wait_row("ERROR Stream source may be unavailable - receiving empty playlists", 20s));
  const auto rows = ch.log_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "WARN Received empty media playlist"), 3);

  // Switching to a port nobody listens on: the pass is cut short, fetches fail and back off.
  auto cfg = ch.config_tx.borrow();
  cfg.source_urls = {"hls://127.0.0.1:" + std::to_string(test::free_port()) + "/index.m3u8"};
  ch.config_tx.send(cfg);
  EXPECT_TRUE(ch.wait_row("ERROR Failed to fetch playlist: ", 10s));
  const auto joined = stop_and_join(ch, task);
  ASSERT_TRUE(joined.value && *joined.value);
  const auto st = ch.statuses();
  EXPECT_NE(std::find(st.begin(), st.end(), SourceStatus{0, false}), st.end());
}

// Whole fetches end at the source client's total time limit (here 1 s) however slowly the
// bytes come, with the failure each fetch reports for a body it cannot read.
TEST(FetchHls, TricklingSourcesEndAtTheClientsTotalLimit) {
  test::Trickle trickle;
  pelorin::test::FakeHttpServer http;
  http.on("GET", "/slow.m3u8", trickle.reply("application/vnd.apple.mpegurl"));
  http.on("GET", "/index.m3u8",
          pelorin::test::Reply::text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nslow.ts\n",
                                     "application/vnd.apple.mpegurl"));
  http.on("GET", "/slow.ts", trickle.reply("video/mp2t"));
  const auto source = [&](std::string_view path) { return pelorin::test::with_scheme(http.url(path), "hls"); };
  {
    // The playlist body: each fetch fails with the read error, and the next follows the back-off.
    TestChannel ch("slowlist", {source("/slow.m3u8")});
    ch.client.emplace(http::Client::create(ch.rt.executor(), {.user_agent = "hls-stream-server", .timeout = 1s}).value());
    auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
    ASSERT_TRUE(http.wait_for_requests(2, 15s, "/slow.m3u8")) << "a trickling playlist held the fetch past the client's limit";
    EXPECT_FALSE(task.is_finished());
    // The fetch failed: so the source's status says, at error level, and never that it was healthy.
    EXPECT_TRUE(ch.has_row("ERROR Failed to read playlist: "));
    EXPECT_FALSE(ch.has_row("INFO Successfully fetched playlist"));
    for (const auto& st : ch.statuses()) EXPECT_EQ(st, (SourceStatus{0, false}));
    stop_and_join(ch, task);
  }
  {
    // A segment body: the segment fails with the read error row, the task goes on.
    TestChannel ch("slowseg", {source("/index.m3u8")});
    ch.client.emplace(http::Client::create(ch.rt.executor(), {.user_agent = "hls-stream-server", .timeout = 1s}).value());
    auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
    EXPECT_TRUE(ch.wait_row("ERROR Failed to read segment bytes " + http.url("/slow.ts") + ": ", 15s));
    EXPECT_TRUE(ch.segments().empty());
    // Every pass fails on its segment: the failures are counted in a row, the
    // playlists that name the segment never report the source healthy between them.
    std::vector<SourceStatus> seen;
    ASSERT_TRUE(pelorin::test::eventually(
        [&] {
          for (const auto& st : ch.statuses()) {
            EXPECT_EQ(st, (SourceStatus{0, false}));
            seen.push_back(st);
          }
          return seen.size() >= 3;
        },
        20s));
    stop_and_join(ch, task);
  }
}

// A master playlist whose variant is itself (or another master, again and again) is
// given up with the reason, instead of being polled for ever.
// A playlist over the fetcher's cap, whether its length is declared or not, is a failed fetch
// like any other: the task goes on, and each fetch after it waits for the back-off of the
// failures before it (2 s, 4 s, ...), instead of polling the oversize body flat out.
TEST(FetchHls, AnOversizePlaylistIsFetchedAgainOnlyAfterTheBackOff) {
  const std::string big = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + std::string(max_playlist_bytes, '#') + "\n";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    pelorin::test::FakeHttpServer http;
    auto reply = pelorin::test::Reply::text(200, big, "application/vnd.apple.mpegurl");
    reply.chunked = chunked;
    http.on("GET", "/index.m3u8", reply);
    TestChannel ch("oversize", {pelorin::test::with_scheme(http.url("/index.m3u8"), "hls")});
    auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
    ASSERT_TRUE(http.wait_for_requests(3, 30s, "/index.m3u8"));
    EXPECT_FALSE(task.is_finished()) << "a refused playlist ended the task, and a new one fetches at once";
    const auto requests = http.requests_to("/index.m3u8");
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto back_off = std::chrono::seconds(1LL << std::min<std::size_t>(i, 5));
      EXPECT_GE(requests[i].received - requests[i - 1].received, back_off) << "fetch " << i + 1;
    }
    EXPECT_TRUE(ch.has_row(fmt::format("ERROR Failed to read playlist: body larger than {} bytes", max_playlist_bytes)));
    EXPECT_FALSE(ch.has_row("INFO Successfully fetched playlist"));
    for (const auto& st : ch.statuses()) EXPECT_EQ(st, (SourceStatus{0, false}));
    stop_and_join(ch, task);
  }
}

// A segment over the cap is as much the source's fault as an oversize playlist, and is backed
// off the same way: each fetch of it waits 2 s, 4 s, ... after the one before, however short
// the playlist's target duration.
TEST(FetchHls, AnOversizeSegmentIsFetchedAgainOnlyAfterTheBackOff) {
  pelorin::test::FakeHttpServer http;
  http.on("GET", "/index.m3u8",
          pelorin::test::Reply::text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1.0,\nseg.ts\n",
                                     "application/vnd.apple.mpegurl"));
  http.on("GET", "/seg.ts", pelorin::test::Reply::text(200, std::string(max_segment_bytes + 1, '\xff'), "video/mp2t"));
  TestChannel ch("oversize", {pelorin::test::with_scheme(http.url("/index.m3u8"), "hls")});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  ASSERT_TRUE(http.wait_for_requests(4, 60s, "/seg.ts"));
  EXPECT_FALSE(task.is_finished());
  const auto requests = http.requests_to("/seg.ts");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto back_off = std::chrono::seconds(1LL << std::min<std::size_t>(i, 5));
    EXPECT_GE(requests[i].received - requests[i - 1].received, back_off) << "fetch " << i + 1;
  }
  EXPECT_TRUE(ch.has_row(fmt::format("body larger than {} bytes", max_segment_bytes)));
  for (const auto& st : ch.statuses()) EXPECT_EQ(st, (SourceStatus{0, false}));
  stop_and_join(ch, task);
}

// A segment that sends all but its last byte and holds is cut off at its deadline, a few
// target durations, and the task goes on with the next pass: the client has no limit of its
// own here, so only the deadline ends the wait.
TEST(FetchHls, ASegmentHoldingItsLastByteIsCutAtItsDeadline) {
  test::HoldingSource source(1u << 20, 1, 2);
  TestChannel ch("holding", {source.url()});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  ASSERT_TRUE(ch.wait_row("ERROR Failed to read segment bytes", 60s)) << "the held segment was never cut off";
  EXPECT_TRUE(pelorin::test::eventually([&] { return source.segment_requests() >= 2; }, 60s));
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(segment_deadline(2), std::chrono::seconds(6));
  EXPECT_EQ(segment_deadline(0), min_segment_deadline);
  EXPECT_EQ(segment_deadline(10), std::chrono::seconds(30));
  EXPECT_EQ(segment_deadline(3600), max_segment_deadline);
  stop_and_join(ch, task);
}

// When the channel's share of the body pool has no room, the fetch is deferred: no failure is
// reported to the failover monitor, no error is logged, and the wait does not grow.
TEST(FetchHls, ARefusalByTheBudgetIsNoFailureOfTheSource) {
  struct Case {
    const char* name;
    std::size_t share_limit;
    const char* row;
    const char* path;  // fetched again and again at an even pace
  };
  const Case cases[] = {
      {"playlist refused", 16, "WARN No room to fetch playlist", "/index.m3u8"},
      {"segment refused", 64u << 10, "WARN No room to fetch segment", "/seg.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin::test::FakeHttpServer http;
    http.on("GET", "/index.m3u8",
            pelorin::test::Reply::text(
                200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1.0,\nseg.ts\n",
                "application/vnd.apple.mpegurl"));
    http.on("GET", "/seg.ts", pelorin::test::Reply::text(200, std::string(256u << 10, '\xff'), "video/mp2t"));
    auto pool = std::make_shared<FetchPool>(
        FetchPoolLimits{.limit = 1u << 20, .reserve = 512u << 10, .floor_cap = 8, .share_limit = c.share_limit});
    TestChannel ch("refused", {pelorin::test::with_scheme(http.url("/index.m3u8"), "hls")});
    auto in = ch.inputs();
    in.share = pool->open_share();
    auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(std::move(in)), "hls");
    ASSERT_TRUE(http.wait_for_requests(7, 90s, c.path));
    EXPECT_FALSE(task.is_finished());
    EXPECT_TRUE(ch.has_row(c.row));
    for (const auto& row : ch.log_rows()) EXPECT_FALSE(row.starts_with("ERROR")) << row;
    for (const auto& st : ch.statuses()) EXPECT_TRUE(st.second) << "a refusal was reported as the source's failure";
    const auto requests = http.requests_to(c.path);
    // Back-off growth would make the sixth wait 32 s; a refusal waits the same each time.
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_LT(requests[i].received - requests[i - 1].received, 16s) << "fetch " << i + 1;
    stop_and_join(ch, task);
    EXPECT_EQ(pool->held(), 0u);
  }
}

TEST(FetchHls, SelfReferringMasterPlaylistIsGivenUp) {
  pelorin::test::FakeHttpServer http;
  http.on("GET", "/master.m3u8",
          pelorin::test::Reply::text(200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nmaster.m3u8\n",
                                     "application/vnd.apple.mpegurl"));
  TestChannel ch("loop", {pelorin::test::with_scheme(http.url("/master.m3u8"), "hls")});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  auto joined = ch.rt.block_on(task.join_for(20s));
  ASSERT_TRUE(joined) << "the variant walk never gave up";
  ASSERT_TRUE(joined->value && !*joined->value);
  const std::string why = "Variant walk given up: " + http.url("/master.m3u8") + " is a master playlist again (4 in a row)";
  EXPECT_EQ(joined->value->error(), why);
  EXPECT_TRUE(ch.has_row("ERROR " + why));
  EXPECT_EQ(http.request_count(), 4u);
  const auto st = ch.statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), (SourceStatus{0, false}));
}

TEST(FetchHls, NoSourceUrls) {
  TestChannel ch("none", {});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  auto joined = ch.rt.block_on(task.join_for(5s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_EQ(joined->value->error(), "No source URLs configured");
  EXPECT_EQ(ch.statuses(), (std::vector<SourceStatus>{{0, false}}));
}

// A dated playlist dates each entry by its own tag, else the one before it plus that
// one's duration, and the entries ahead of the first date count back from it: the
// dates follow the media, not a fixed step per playlist position.
TEST(FetchHls, DatedPlaylistsDateEachEntryByTheMediaBeforeIt) {
  test::TempDir dir;
  const std::string ts = pelorin::test::read_file(pelorin::test::make_media({.duration_seconds = 1.0}));
  for (const char* name : {"a.ts", "b.ts", "c.ts", "d.ts", "e.ts"}) write_file(dir.path() / name, ts);
  write_file(dir.path() / "index.m3u8",
             "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1.5,\na.ts\n"
             "#EXT-X-PROGRAM-DATE-TIME:2025-03-01T12:00:00.000Z\n#EXTINF:2.0,\nb.ts\n#EXTINF:2.5,\nc.ts\n"
             "#EXTINF:2.0,\nd.ts\n#EXT-X-PROGRAM-DATE-TIME:2025-03-01T12:00:10.000Z\n#EXTINF:2.0,\ne.ts\n");
  test::StaticServer server(dir.path());
  TestChannel ch("dated", {"hls://127.0.0.1:" + std::to_string(server.port()) + "/index.m3u8"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(ch.inputs()), "hls");
  const auto segs = ch.wait_segments(5, 30s);
  stop_and_join(ch, task);
  ASSERT_GE(segs.size(), 5u);
  const auto t0 = runtime::parse_rfc3339("2025-03-01T12:00:00Z").value();
  const std::vector<SysTime> want = {t0 - 1500ms, t0, t0 + 2s, t0 + 4500ms, t0 + 10s};
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(segs[i].pdt) << i;
    EXPECT_EQ(*segs[i].pdt, want[i]) << segs[i].name;
  }
}

TEST(FetchHls, ClockTimesForPlaylistsWithoutDates) {
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(500000);
  {
    // The first pass over 60 entries of 0.5 s, one handed over every 100 ms: the newest
    // starts now, the others back by their durations, and none is ever after the clock.
    HlsTaskState st;
    SysTime last{};
    for (int i = 0; i < 60; ++i) {
      const auto now = t0 + 100ms * i;
      const auto pdt = clock_pdt(st, now, 500ms * (59 - i), 500);
      EXPECT_LE(pdt, now) << i;
      if (i == 0) {
        EXPECT_EQ(pdt, t0 - 29500ms);
      }
      if (i > 0) {
        EXPECT_EQ(pdt - last, 500ms) << i;
      }
      last = pdt;
    }
    EXPECT_EQ(last, t0) << "the newest entry starts at the clock";
    // The next pass, one target duration later: the new entry follows on.
    EXPECT_EQ(clock_pdt(st, t0 + 6s, 0ms, 500), t0 + 500ms);
    // Segments that arrive faster than their durations stop at the clock.
    HlsTaskState fast;
    EXPECT_EQ(clock_pdt(fast, t0, 0ms, 6000), t0);
    EXPECT_EQ(clock_pdt(fast, t0 + 100ms, 0ms, 6000), t0 + 100ms);
    EXPECT_EQ(clock_pdt(fast, t0 + 200ms, 0ms, 6000), t0 + 200ms);
  }
  struct Case {
    const char* what;
    std::optional<std::pair<SysTime, std::uint32_t>> last;  // previous date and duration
    std::chrono::milliseconds behind;
    SysTime want;
  };
  const std::vector<Case> cases = {
      {"empty history, newest entry", std::nullopt, 0ms, t0},
      {"empty history, a long playlist is placed at most 30 s back", std::nullopt, 174s, t0 - 30s},
      {"follows on from the previous segment", std::make_pair(t0 - 8s, 2000u), 0ms, t0 - 6s},
      {"after a long pause the clock takes over again", std::make_pair(t0 - 10min, 2000u), 0ms, t0},
      {"a follow-on ahead of the clock is pulled back to it", std::make_pair(t0 - 1s, 6000u), 0ms, t0},
      {"a clock that went back is followed", std::make_pair(t0 + 1h, 2000u), 0ms, t0},
  };
  for (const auto& c : cases) {
    HlsTaskState st;
    if (c.last) {
      st.last_clock_pdt = c.last->first;
      st.last_clock_duration_ms = c.last->second;
    }
    EXPECT_EQ(clock_pdt(st, t0, c.behind, 1000), c.want) << c.what;
    EXPECT_EQ(st.last_clock_pdt, c.want) << c.what;
  }
  EXPECT_EQ(extinf_ms(6.006f), 6006u);
  EXPECT_EQ(extinf_ms(0.0f), 5000u);
  EXPECT_EQ(extinf_ms(-1.0f), 5000u);
  EXPECT_EQ(extinf_ms(std::numeric_limits<float>::quiet_NaN()), 5000u);
  EXPECT_EQ(extinf_ms(1e10f), 4294967295u);
}

}  // namespace
}  // namespace pelorin::ingest

namespace pelorin::ingest {
namespace {

// A source listing 20 dated segments of 4 s: the first pass takes only the newest ones a
// viewer's window needs, tells each how much media the source listed after it, numbers
// it by the source's media sequence, and no later pass goes back for the older ones. A
// run that goes on from a previous one starts after the segment that run took last.
TEST(FetchHls, FirstPassStartsNearTheLiveEdgeAndAfterThePreviousRun) {
  test::TempDir dir;
  const std::string ts = pelorin::test::read_file(pelorin::test::make_media({.duration_seconds = 1.0}));
  const auto t0 = runtime::parse_rfc3339("2025-03-01T12:00:00Z").value();
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:300\n";
  for (int i = 0; i < 20; ++i) {
    write_file(dir.path() / fmt::format("s{}.ts", 300 + i), ts);
    playlist += fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\n#EXTINF:4.000,\ns{}.ts\n", runtime::rfc3339_z(t0 + 4s * i),
                            300 + i);
  }
  write_file(dir.path() / "index.m3u8", playlist);
  test::StaticServer server(dir.path());
  const std::string url = "hls://127.0.0.1:" + std::to_string(server.port()) + "/index.m3u8";

  struct Case {
    const char* what;
    std::size_t first_pass;
    std::optional<ResumePoint> resume;
    int first;  // sequence number of the first segment taken
  };
  const std::vector<Case> cases = {
      {"near the edge: the newest five", 5, std::nullopt, 315},
      {"the whole list when no cut is asked", 0, std::nullopt, 300},
      {"after the previous run's last segment, by its URI", 0, ResumePoint{"s311.ts", t0 + 44s, 311}, 312},
      {"by its media sequence when the URI changed", 0, ResumePoint{"old/s311.ts?x=1", t0 + 44s, 311}, 312},
      {"by its date alone", 0, ResumePoint{"gone.ts", t0 + 40s, std::nullopt}, 311},
      {"the cut still applies after a resume point long ago", 5, ResumePoint{"s301.ts", t0 + 4s, 301}, 315},
      {"a resume point from another source (dates disagree) is not followed", 0,
       ResumePoint{"s305.ts", t0 - 24h, 305}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestChannel ch("edge", {url});
    auto in = ch.inputs();
    in.first_pass_segments = c.first_pass;
    in.resume = c.resume;
    auto task = runtime::spawn(ch.rt.executor(), fetch_hls_segments_from_source(std::move(in)), "hls");
    const std::size_t want = static_cast<std::size_t>(320 - c.first);
    auto segs = ch.wait_segments(want, 30s);
    // Polled again every second: never an older segment, never one twice.
    for (int sample = 0; sample < 15; ++sample) {
      segs = ch.segments();
      ASSERT_EQ(segs.size(), want) << "sample " << sample;
      std::this_thread::sleep_for(100ms);
    }
    stop_and_join(ch, task);
    for (std::size_t k = 0; k < segs.size(); ++k) {
      const int seq = c.first + static_cast<int>(k);
      EXPECT_EQ(segs[k].name, fmt::format("s{}.ts", seq));
      EXPECT_EQ(segs[k].source_sequence, static_cast<std::uint64_t>(seq));
      EXPECT_EQ(segs[k].backlog_ms, 4000u * static_cast<std::uint32_t>(319 - seq)) << segs[k].name;
      EXPECT_EQ(segs[k].pdt, t0 + 4s * (seq - 300));
      EXPECT_EQ(segs[k].order, static_cast<std::int64_t>(k));
    }
  }
}

}  // namespace
}  // namespace pelorin::ingest
