#include "ingest/fetch_mpegts.hpp"
#include "ingest/source_url.hpp"


#include "fetch_test_support.hpp"
#include "harness/fake_http.hpp"
#include "harness/live_sources.hpp"
#include "harness/ts_relay.hpp"
#include "harness/wait.hpp"
#include "live_source.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;
using test::TestChannel;

std::size_t count_rows(TestChannel& ch, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : ch.log_rows()) n += r.find(text) != std::string::npos;
  return n;
}

TEST(FetchMpegts, LiveStreamAcrossAReconnection) {
  pelorin::test::LiveTsSource source;
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();
  pelorin::test::CuttableTsRelay relay(source);
  TestChannel ch("tsnews", {relay.channel_url()});
  ch.order_counter->store(7);
  auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
  const auto first = ch.wait_segments(3, 60s);
  ASSERT_GE(first.size(), 3u);

  // The source drops the connection: the chunk task connects again at once, same attempt.
  relay.cut();
  ASSERT_TRUE(pelorin::test::eventually([&] { return relay.connections() >= 2; }, 30s));
  const auto second = ch.wait_segments(first.size() + 3, 60s);
  ASSERT_GE(second.size(), first.size() + 3);

  // A fetch-stop signal back to false abandons the attempt: a new one starts with a new cutter.
  ch.fetch_stop_tx.send(false);
  ASSERT_TRUE(pelorin::test::eventually(
      [&] { return count_rows(ch, "INFO Starting MPEG-TS stream processing") >= 2; }, 30s));
  ASSERT_TRUE(pelorin::test::eventually([&] { return relay.connections() >= 3; }, 30s));
  const auto segs = ch.wait_segments(second.size() + 3, 60s);
  ch.stop_tx.send(true);
  auto joined = ch.rt.block_on(task.join_for(30s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_TRUE(*joined->value);

  ASSERT_GE(segs.size(), second.size() + 3);
  EXPECT_EQ(segs.front().order, 7);
  // Orders keep rising over both reconnections, so the order rule drops none of them.
  for (std::size_t i = 1; i < segs.size(); ++i) EXPECT_GT(segs[i].order, segs[i - 1].order) << segs[i].name;
  for (const auto& s : segs) {
    EXPECT_TRUE(s.name.starts_with("tsnews/")) << s.name;
    EXPECT_TRUE(s.name.ends_with(".ts")) << s.name;
    EXPECT_TRUE(s.has_iframe);
    EXPECT_TRUE(s.pdt.has_value());
    ASSERT_FALSE(s.data.empty());
    EXPECT_EQ(s.data.size() % 188, 0u);
    EXPECT_EQ(s.data.span()[0], 0x47);
    EXPECT_GE(s.duration_ms, 1000u);
    EXPECT_LE(s.duration_ms, 10000u);
  }
  EXPECT_TRUE(ch.has_row("INFO Starting MPEG-TS stream fetch for tsnews"));
  EXPECT_GE(count_rows(ch, "INFO Successfully connected to MPEG-TS source"), 3u);
  EXPECT_GE(count_rows(ch, "INFO Created segment #1: "), 2u);
  for (const auto& st : ch.statuses()) EXPECT_EQ(st, (SourceStatus{0, true}));
}

TEST(FetchMpegts, StopAlreadySetWhenAnAttemptEndsEndsTheFetch) {
  // The attempt sees the stop on its first chunk and ends; the loop's own wait for the
  // signal never fires, since the signal does not change again. The fetch must end anyway.
  pelorin::test::LiveTsSource source;
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();
  TestChannel ch("tsstop", {source.channel_url()});
  ch.stop_tx.send(true);
  auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
  auto joined = ch.rt.block_on(task.join_for(30s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_TRUE(*joined->value);
  EXPECT_TRUE(ch.has_row("INFO Stopped MPEG-TS stream fetch tsstop"));
}

TEST(FetchMpegts, HlsUrlIsRefused) {
  TestChannel ch("wrong", {"hls://127.0.0.1:1/x.m3u8"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
  auto joined = ch.rt.block_on(task.join_for(5s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_TRUE(*joined->value);
  EXPECT_TRUE(ch.has_row("ERROR Protocol mismatch: HLS URL in MPEGTS handler for wrong"));
  EXPECT_EQ(ch.statuses(), (std::vector<SourceStatus>{{0, false}}));
}

// After its fifteenth failed connection in a row the attempt gives the source up as a
// failure: the fetch task counts it and backs off, and the failure reaches the rows.
TEST(FetchMpegts, DeadSourceIsAFailedAttempt) {
  const std::string url = "tshttp://127.0.0.1:" + std::to_string(test::free_port()) + "/s.ts";
  TestChannel ch("gone", {url});
  auto in = ch.inputs();
  in.reconnect_step = 1ms;
  PidStatsMap pid_stats;
  const std::string mapped = normalize_source_url(url);
  auto attempt = ch.rt.block_on(process_mpegts_stream(mapped, in, "gone", pid_stats, 0));
  ASSERT_FALSE(attempt) << "a source that never answered ended as a success";
  EXPECT_EQ(attempt.error(), "Source unreachable: 15 connections failed in a row");
  const auto st = ch.statuses();
  EXPECT_EQ(st.size(), 15u);
  for (const auto& s : st) EXPECT_EQ(s, (SourceStatus{0, false}));
  EXPECT_TRUE(ch.has_row("ERROR Too many errors for gone, aborting fetch task"));

  // Through the fetch task: the attempt's failure is logged and counted.
  auto task_in = ch.inputs();
  task_in.reconnect_step = 1ms;
  auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(std::move(task_in)), "ts");
  EXPECT_TRUE(ch.wait_row("ERROR MPEG-TS stream processing failed: Source unreachable", 30s));
  ch.fetch_stop_tx.send(true);
  auto joined = ch.rt.block_on(task.join_for(30s));
  ASSERT_TRUE(joined && joined->value);
}

TEST(FetchMpegts, DeadPortIsRetriedWithGrowingDelays) {
  // Nothing listens: every failed connection reports the source as bad, and the task still
  // ends cleanly on the fetch-stop signal while it waits between connections.
  {
    TestChannel ch("dead", {"tshttp://127.0.0.1:" + std::to_string(test::free_port()) + "/s.ts"});
    auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
    std::vector<SourceStatus> st;
    ASSERT_TRUE(pelorin::test::eventually(
        [&] {
          for (auto s : ch.statuses()) st.push_back(s);
          return st.size() >= 3;
        },
        60s));
    ch.fetch_stop_tx.send(true);
    auto joined = ch.rt.block_on(task.join_for(30s));
    ASSERT_TRUE(joined && joined->value);
    EXPECT_TRUE(*joined->value);
    for (const auto& s : st) EXPECT_EQ(s, (SourceStatus{0, false}));
    EXPECT_TRUE(ch.segments().empty());
    EXPECT_TRUE(ch.has_row("INFO Stopped MPEG-TS stream fetch due to fetch stop for dead"));
  }
  // A source that refuses with 503: the waits between connections grow by half a second.
  // Only lower bounds are checked; they hold however slow the machine is.
  {
    pelorin::test::FaultyUpstream upstream(pelorin::test::FaultyUpstream::Kind::http_error, 503);
    TestChannel ch("refused", {upstream.channel_url("tshttp", "/s.ts")});
    auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
    ASSERT_TRUE(upstream.http().wait_for_requests(4, 60s));
    ch.stop_tx.send(true);
    auto joined = ch.rt.block_on(task.join_for(30s));
    ASSERT_TRUE(joined && joined->value);
    EXPECT_TRUE(*joined->value);
    const auto reqs = upstream.http().requests();
    ASSERT_GE(reqs.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_GE(reqs[i].received - reqs[i - 1].received, std::chrono::milliseconds(500 * i)) << "wait " << i;
    }
    for (const auto& s : ch.statuses()) EXPECT_EQ(s, (SourceStatus{0, false}));
  }
}

}  // namespace
}  // namespace pelorin::ingest
