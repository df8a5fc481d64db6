/*
 * Exercises the fake HTTP server over real local connections, using the harness client and, for
 * connection reuse and chunked uploads, the curl program. A test registers routes, sends requests,
 * then checks either the reply the client saw or the request the server recorded. Faults are
 * judged from the client's side: status 0 means no status line arrived, while a status with ok()
 * false means the exchange broke off later. Most tests own a server of their own, so routes and
 * request counts do not carry over.
 */
#include <gtest/gtest.h>

#include "harness/child_process.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/net.hpp"

namespace pelorin::test {
namespace {

TEST(FakeHttpServer, RecordsMethodPathHeadersAndJsonBody) {
  FakeHttpServer api;
  api.on("POST", "/api/notify", Reply::json(200, {{"ok", true}}));
  auto resp = http_post_json(api.url("/api/notify?x=1&y=two"), {{"event", "session_start"}, {"count", 2}}, 5s,
                             {{"X-Token", "abc"}, {"User-Agent", "pelorin api"}});
  ASSERT_TRUE(resp.ok()) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.json(), nlohmann::json({{"ok", true}}));

  // The route and this lookup use the bare path; the query string is kept separately in the
  // record.
  auto reqs = api.requests_to("/api/notify");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query, "x=1&y=two");
  EXPECT_EQ(r.query_param("y"), "two");
  EXPECT_EQ(r.query_param("z"), std::nullopt);
  // Header lookup ignores case: the request was sent with X-Token.
  EXPECT_EQ(r.header("x-token"), "abc");
  EXPECT_EQ(r.header("User-Agent"), "pelorin api");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.json()["event"], "session_start");
  EXPECT_EQ(r.peer, "127.0.0.1");
}

TEST(FakeHttpServer, UnknownPathsGet404AndAreStillRecorded) {
  FakeHttpServer api;
  auto resp = http_get(api.url("/nowhere"));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(api.request_count(), 1u);
}

TEST(FakeHttpServer, SequenceRepliesInTurnAndRepeatsTheLast) {
  FakeHttpServer api;
  // Two replies serve three requests: 500, then 200, then the last one again.
  api.on_sequence("*", "/token", {Reply::json(500, {{"error", "down"}}), Reply::json(200, {{"valid", true}})});
  EXPECT_EQ(http_get(api.url("/token")).status, 500);
  EXPECT_EQ(http_get(api.url("/token")).status, 200);
  EXPECT_EQ(http_get(api.url("/token")).status, 200);
}

TEST(FakeHttpServer, HandlerSeesTheRequest) {
  FakeHttpServer api;
  api.on("POST", "/token", [](const RecordedRequest& r) {
    auto body = r.json();
    return Reply::json(200, {{"token", body["token"]}, {"valid", body["token"] == "good"}, {"count_session", 1}});
  });
  EXPECT_EQ(http_post_json(api.url("/token"), {{"token", "good"}}).json()["valid"], true);
  EXPECT_EQ(http_post_json(api.url("/token"), {{"token", "bad"}}).json()["valid"], false);
}

TEST(FakeHttpServer, ThrowingHandlerAnswers500) {
  FakeHttpServer api;
  // Parsing the body throws inside the handler, and the server turns that into a 500 instead of
  // dropping the connection.
  api.on("POST", "/token", [](const RecordedRequest& r) { return Reply::json(200, r.json()); });
  auto resp = http_request({.method = "POST", .url = api.url("/token"), .body = "not json"});
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("handler failed"), std::string::npos);
}

TEST(FakeHttpServer, PrefixRoutesAndLaterRoutesWin) {
  FakeHttpServer api;
  api.on("GET", "/a/*", Reply::text(200, "prefix"));
  api.on("GET", "/a/b", Reply::text(200, "exact"));
  EXPECT_EQ(http_get(api.url("/a/b")).body, "exact");
  EXPECT_EQ(http_get(api.url("/a/c/d")).body, "prefix");
  // Registration order decides, not how specific the path is. The exact route won above because it
  // was added after the first prefix; this newer prefix now hides it.
  api.on("GET", "/a/*", Reply::text(200, "newer"));
  EXPECT_EQ(http_get(api.url("/a/b")).body, "newer");
}

TEST(FakeHttpServer, DelayedReplyArrivesLateAndTimesOutAShortClient) {
  FakeHttpServer api;
  Reply slow = Reply::json(200, {{"ok", true}});
  slow.delay = std::chrono::milliseconds(400);
  api.on("GET", "/slow", slow);
  auto start = std::chrono::steady_clock::now();
  auto resp = http_get(api.url("/slow"), 5s);
  EXPECT_EQ(resp.status, 200);
  // The bound sits 50 ms under the 400 ms delay to leave room for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  auto short_resp = http_get(api.url("/slow"), 100ms);
  EXPECT_FALSE(short_resp.ok());
}

TEST(FakeHttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  FakeHttpServer api;
  api.on("GET", "/x", Reply::text(200, "x"));
  // curl's CLI reuses the connection for URLs given together.
  auto r = run_command({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-o", "/dev/null", "-w",
                        "%{num_connects}\n", api.url("/x"), api.url("/x")},
                       10s);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "1\n0\n");
  EXPECT_EQ(api.request_count(), 2u);
}

TEST(FakeHttpServer, ChunkedRequestBodyIsDecoded) {
  FakeHttpServer api;
  // This header makes curl send the body in chunks without a Content-Length. No route is
  // registered for the path, yet curl still exits with 0 because an HTTP error status is not a
  // failure without its fail option.
  auto r = run_command({"curl", "-s", "--noproxy", "*", "-H", "Transfer-Encoding: chunked", "-H",
                        "Content-Type: application/json", "--data-binary", R"({"a":1})", api.url("/in")},
                       10s);
  ASSERT_TRUE(r.success()) << r.err;
  ASSERT_TRUE(api.wait_for_requests(1, 2s));
  EXPECT_EQ(api.requests()[0].json()["a"], 1);
}

TEST(FakeHttpServer, FaultsBehaveAsNamed) {
  FakeHttpServer api;
  api.on("GET", "/close", Reply::fault_reply(Reply::Fault::close_immediately));
  api.on("GET", "/stall", Reply::fault_reply(Reply::Fault::stall_before_status));
  Reply headers_only = Reply::text(200, "0123456789");
  headers_only.fault = Reply::Fault::stall_after_headers;
  api.on("GET", "/headers-only", headers_only);
  Reply half = Reply::text(200, "0123456789");
  half.fault = Reply::Fault::truncate_body;
  api.on("GET", "/half", half);

  auto closed = http_get(api.url("/close"), 2s);
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(closed.status, 0);

  auto stalled = http_get(api.url("/stall"), 300ms);
  EXPECT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.status, 0);

  // The status line arrives and the body does not, so the client keeps 200 although it times out.
  auto headers = http_get(api.url("/headers-only"), 300ms);
  EXPECT_FALSE(headers.ok());
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.body, "");

  auto truncated = http_get(api.url("/half"), 2s);
  EXPECT_FALSE(truncated.ok());
  // Half of the ten-byte body is delivered, and the client keeps what it received along with the
  // error.
  EXPECT_EQ(truncated.body, "01234");
}

TEST(FakeHttpServer, StreamRepliesFanOutLiveBytes) {
  FakeHttpServer srv;
  auto feed = std::make_shared<ByteFeed>();
  Reply stream;
  stream.content_type = "video/mp2t";
  stream.stream = feed;
  srv.on("GET", "/live", stream);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done) {
      feed->publish(std::string(188, 'G'));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The stream has no end of its own, so max_body is what finishes the request: 20 packets of 188
  // bytes, 3760 in all. Reaching that limit sets truncated but still counts as ok.
  auto a = http_request({.url = srv.url("/live"), .timeout = 5s, .max_body = 188 * 20});
  auto b = http_request({.url = srv.url("/live"), .timeout = 5s, .max_body = 188 * 20});
  done = true;
  producer.join();
  for (const auto* r : {&a, &b}) {
    EXPECT_TRUE(r->ok()) << r->error;
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->body.size(), 188u * 20);
    // The length of a live body is not known in advance, so none is announced.
    EXPECT_EQ(r->header("content-length"), std::nullopt);
  }
}

TEST(FakeHttpServer, ServesADirectoryWithoutEscapingIt) {
  TempDir dir;
  dir.write("live/index.m3u8", "#EXTM3U\n");
  FakeHttpServer srv;
  srv.serve_directory("/files/", dir.path() / "live");
  auto ok = http_get(srv.url("/files/index.m3u8"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "#EXTM3U\n");
  EXPECT_EQ(ok.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(http_get(srv.url("/files/missing.ts")).status, 404);
  // Joined to the served folder as it stands, this path names the playlist that exists, so a
  // missing file would not explain the 404.
  EXPECT_EQ(http_request({.url = srv.url("/files/../live/index.m3u8"), .timeout = 2s}).status, 404);
}

TEST(FakeHttpServer, StopEndsOpenConnections) {
  auto srv = std::make_unique<FakeHttpServer>();
  srv->on("GET", "/stall", Reply::fault_reply(Reply::Fault::stall_before_status));
  std::thread client([&] { http_get(srv->url("/stall"), 10s); });
  // Stopping only after the request is recorded ensures that a connection is open and stalled at
  // that moment.
  ASSERT_TRUE(srv->wait_for_requests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  srv->stop();
  client.join();
  // The client alone would wait 10 s, so finishing within 3 s shows that stop() ended its
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, DeadPortGivesATransportError) {
  auto r = http_get(dead_url("/index.m3u8"), 2s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace pelorin::test
