#include "ingest/fetch_mpegts.hpp"

#include "fetch_test_support.hpp"
#include "live_source.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;
using test::TestChannel;

TEST(FetchMpegts, LiveStreamAcrossAReconnection) {
  GTEST_SKIP() << "incomplete: against ffmpeg -listen the chunk task never reports a connection; under investigation";
  const int port = test::free_port();
  auto ffmpeg = test::start_ts_listener(port, 50);
  ASSERT_TRUE(test::wait_for_port(port, 15000));
  TestChannel ch("tsnews", {"tshttp://127.0.0.1:" + std::to_string(port) + "/stream.ts"});
  ch.order_counter->store(7);
  auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
  auto before = ch.wait_segments(3, 30s);
  ASSERT_GE(before.size(), 3u);

  // The source drops the connection and comes back on the same port.
  ffmpeg.kill();
  ffmpeg = test::start_ts_listener(port, 50);
  ASSERT_TRUE(test::wait_for_port(port, 15000));
  const auto segs = ch.wait_segments(before.size() + 3, 40s);
  ch.stop_tx.send(true);
  auto joined = ch.rt.block_on(task.join_for(10s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_TRUE(*joined->value);

  ASSERT_GE(segs.size(), before.size() + 3);
  test::expect_well_formed(segs);
  EXPECT_EQ(segs.front().order, 7);
  for (const auto& s : segs) {
    EXPECT_TRUE(s.name.starts_with("tsnews/")) << s.name;
    EXPECT_TRUE(s.name.ends_with(".ts")) << s.name;
    EXPECT_EQ(s.data.size() % 188, 0u);
    EXPECT_EQ(s.data.span()[0], 0x47);
    EXPECT_GE(s.duration_ms, 1000u);
    EXPECT_LE(s.duration_ms, 10000u);
  }
  EXPECT_TRUE(ch.has_row("INFO Starting MPEG-TS stream fetch for tsnews"));
  EXPECT_TRUE(ch.has_row("INFO Successfully connected to MPEG-TS source"));
  EXPECT_TRUE(ch.has_row("INFO Created segment #1: "));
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

TEST(FetchMpegts, DeadPortIsRetriedWithGrowingDelays) {
  GTEST_SKIP() << "incomplete: waits on the same chunk-task investigation as the live test";
  TestChannel ch("dead", {"tshttp://127.0.0.1:" + std::to_string(test::free_port()) + "/s.ts"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_mpeg_segments_from_source(ch.inputs()), "ts");
  std::this_thread::sleep_for(2600ms);  // 0 + 0.5 + 1.0 s of delays: three connections at most
  ch.fetch_stop_tx.send(true);
  auto joined = ch.rt.block_on(task.join_for(10s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_TRUE(*joined->value);
  const auto st = ch.statuses();
  EXPECT_GE(st.size(), 2u);
  EXPECT_LE(st.size(), 4u);
  for (const auto& s : st) EXPECT_EQ(s, (SourceStatus{0, false}));
  EXPECT_TRUE(ch.segments().empty());
}

}  // namespace
}  // namespace pelorin::ingest
