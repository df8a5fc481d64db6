#include "ingest/fetch_dash.hpp"

#include <fstream>

#include "fetch_test_support.hpp"
#include "live_source.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;
using test::TestChannel;

TEST(FetchDash, FfmpegDashSource) {
  test::TempDir dir;
  auto ffmpeg = test::start_live_dash(dir.path());
  ASSERT_TRUE(test::wait_for_file(dir.path() / "manifest.mpd", 20000));
  test::StaticServer server(dir.path());
  TestChannel ch("dashch", {"dash://127.0.0.1:" + std::to_string(server.port()) + "/manifest.mpd"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_dash_segments_from_source(ch.inputs()), "dash");
  const auto segs = ch.wait_segments(4, 30s);
  ch.stop_tx.send(true);
  auto joined = ch.rt.block_on(task.join_for(10s));
  ASSERT_TRUE(joined && joined->value);
  EXPECT_TRUE(*joined->value);
  ASSERT_GE(segs.size(), 4u);
  test::expect_well_formed(segs);
  for (const auto& s : segs) {
    EXPECT_TRUE(s.name.starts_with("dashch/chunk-stream")) << s.name;
    EXPECT_GE(s.data.size(), 100u);
  }
  EXPECT_TRUE(ch.has_row("INFO Successfully fetched MPD: HTTP status 200 OK"));
}

TEST(FetchDash, ErrorPagesAndTooSmallBodies) {
  test::TempDir dir;
  std::string list = "<MPD type=\"static\"><SegmentList>";
  for (int i = 0; i < 12; ++i) {
    list += "<SegmentURL media=\"s" + std::to_string(i) + ".m4s\"/>";
    std::ofstream(dir.path() / ("s" + std::to_string(i) + ".m4s"))
        << (i == 0 ? std::string(99, 'x') : "<html>" + std::string(500, ' ') + "</html>");
  }
  list += "</SegmentList></MPD>";
  std::ofstream(dir.path() / "m.mpd") << list;
  test::StaticServer server(dir.path());
  TestChannel ch("bad", {"dash://127.0.0.1:" + std::to_string(server.port()) + "/m.mpd"});
  auto task = runtime::spawn(ch.rt.executor(), fetch_dash_segments_from_source(ch.inputs()), "dash");
  auto joined = ch.rt.block_on(task.join_for(30s));
  ASSERT_TRUE(joined && joined->value);
  ASSERT_FALSE(*joined->value);
  // The 99-byte body counts, and nine error pages after it reach the limit.
  EXPECT_EQ(joined->value->error(), "Too many DASH segment fetch failures");
  EXPECT_TRUE(ch.has_row("WARN Invalid DASH segment format: 513 bytes from http://127.0.0.1:"));
  EXPECT_TRUE(ch.has_row("ERROR Too many DASH segment fetch failures"));
  EXPECT_TRUE(ch.segments().empty());
}

// A manifest that trickles ends the task with the read error at the source client's total
// time limit (here 1 s).
TEST(FetchDash, TricklingManifestEndsAtTheClientsTotalLimit) {
  test::Trickle trickle;
  pelorin::test::FakeHttpServer http;
  http.on("GET", "/slow.mpd", trickle.reply("application/dash+xml"));
  TestChannel ch("slowmpd", {"dash://127.0.0.1:" + std::to_string(http.port()) + "/slow.mpd"});
  ch.client.emplace(http::Client::create(ch.rt.executor(), {.user_agent = "hls-stream-server", .timeout = 1s}).value());
  auto task = runtime::spawn(ch.rt.executor(), fetch_dash_segments_from_source(ch.inputs()), "dash");
  // Each fetch ends at the limit with the read error; the next one follows the back-off.
  ASSERT_TRUE(http.wait_for_requests(2, 15s, "/slow.mpd")) << "a trickling manifest held the fetch past the client's limit";
  const auto requests = http.requests_to("/slow.mpd");
  EXPECT_GE(requests[1].received - requests[0].received, 2s);
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(ch.has_row("ERROR Failed to read MPD: "));
  for (const auto& st : ch.statuses()) EXPECT_EQ(st, (SourceStatus{0, false}));
  ch.stop_tx.send(true);
  EXPECT_TRUE(ch.rt.block_on(task.join_for(10s)));
}

}  // namespace
}  // namespace pelorin::ingest
