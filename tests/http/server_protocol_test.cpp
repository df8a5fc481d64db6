// The server driven by real clients: curl (HTTP/1.1, HTTP/2 over TLS, HTTP/2 prior
// knowledge), nghttp and h2load, all as child processes on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "http/cors.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/task.hpp"
#include "raw_h2_client.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {

using test::eventually;
using test::run_tool;

// Both sizes belong to /stream: a chunk is 64 KiB, and stream_queue is the capacity its queue is
// made with. The slow-reader test later holds the highest w.queued() against the same number.
constexpr std::size_t stream_chunk = 64 * 1024;
constexpr std::size_t stream_queue = 4;

// What the handlers saw, read by the tests.
struct Probe {
  // Handlers and producers count on the runtime's threads while the test thread reads, so every
  // field is atomic. The counts run on for a whole test, which may drive several protocols in
  // turn.
  std::atomic<int> wait_started{0};
  std::atomic<int> wait_cancelled{0};
  std::atomic<std::uint64_t> stream_sent{0};
  std::atomic<std::size_t> max_queued{0};
  std::atomic<int> producers_running{0};
  std::atomic<int> producers_ended{0};
};

// Built once and shared by every reply. The letter moves on by 7 per byte and by one more per
// 4096-byte block, so the text is no plain 26-byte cycle: byte 0 is 'a', byte 1 is 'h', and byte
// 4096 is 'v' (28,673 mod 26 = 21).
std::shared_ptr<const std::string> big_body() {
  static auto body = [] {
    std::string s(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return std::make_shared<const std::string>(std::move(s));
  }();
  return body;
}

// Each chunk carries its number and its own length, so a lost, repeated or swapped one changes the
// joined body. Chunk 0 has 1,009 bytes and chunk 19 has 1,029. Producer and test both build from
// here.
std::string finite_chunk(int i) { return "chunk " + std::to_string(i) + " " + std::string(1000 + i, 'x') + "\n"; }

// Runs detached, beyond the handler that started it, so the writer and the probe are taken by
// value and live in the coroutine's frame.
Task<void> produce_endless(BodyWriter w, std::shared_ptr<Probe> probe) {
  static const auto chunk = std::make_shared<const std::string>(stream_chunk, 'G');
  probe->producers_running++;
  for (;;) {
    // A false result from send is the only normal way out of this loop. The await is also where
    // the producer can be held back; bytes are counted only after send has accepted them.
    if (!co_await w.send(SharedBody(chunk))) break;
    probe->stream_sent += stream_chunk;
    auto q = w.queued();
    auto prev = probe->max_queued.load();
    // Raises the high-water mark without losing a larger value from another producer. With q = 3
    // and prev = 2, if another thread stores 4 first, the exchange fails, prev becomes 4 and the
    // loop ends with 4 kept.
    while (q > prev && !probe->max_queued.compare_exchange_weak(prev, q)) {
    }
  }
  probe->producers_running--;
  // Counted last, so a test that sees this rise knows the producer will not touch stream_sent
  // again.
  probe->producers_ended++;
}

Task<void> produce_finite(BodyWriter w) {
  for (int i = 0; i < 20; ++i)
    if (!co_await w.send(SharedBody::from_string(finite_chunk(i)))) co_return;
  // Reached only when all 20 chunks were accepted; a refused send returns above without marking
  // the body as finished.
  co_await w.finish();
}

Service make_service(std::shared_ptr<Probe> probe) {
  // Wraps a handler with its path and method checks. They are captured by value because the routes
  // outlive this function. The captures sit in the lambda object, not in the coroutine's frame, so
  // a route must stay alive while a request is running in it.
  auto route = [](std::string pattern, std::string method, auto fn) -> Route {
    return [pattern, method, fn](const Request& req) -> Task<Outcome> {
      // The path is checked before the method: another path gives not_found, while the right path
      // with the wrong method gives a rejection of its own, which on_rejection turns into a 500.
      if (!match_path(req.path, pattern)) co_return not_found();
      if (auto r = require_method(req, method)) co_return reject(std::move(*r));
      co_return co_await fn(req);
    };
  };
  std::vector<Route> routes;
  routes.push_back(route("/hello", "GET", [](const Request&) -> Task<Outcome> { co_return Response::text(200, "hello\n"); }));
  routes.push_back(route("/big", "GET", [](const Request&) -> Task<Outcome> {
    co_return Response::shared(200, SharedBody(big_body()), "application/octet-stream");
  }));
  routes.push_back(route("/stream", "GET", [probe](const Request&) -> Task<Outcome> {
    auto s = make_body_stream(stream_queue);
    // The producer must run beside the handler. Awaiting it here would never return, since it ends
    // only when its reader goes away, and the reader needs the response returned below.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, produce_endless(std::move(s.writer), probe),
                          boost::asio::detached);
    co_return Response::stream(200, std::move(s.source), "video/mp2t");
  }));
  routes.push_back(route("/finite", "GET", [](const Request&) -> Task<Outcome> {
    // Room for 2 against 20 chunks: the producer cannot finish before someone reads, so it is
    // spawned rather than awaited.
    auto s = make_body_stream(2);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, produce_finite(std::move(s.writer)),
                          boost::asio::detached);
    Response r = Response::stream(200, std::move(s.source), "text/plain");
    // Connection-level headers a handler might set; the server manages these itself.
    r.headers.add("Connection", "keep-alive");
    r.headers.add("Keep-Alive", "timeout=5");
    r.headers.add("Transfer-Encoding", "chunked");
    co_return r;
  }));
  routes.push_back(route("/wait", "GET", [probe](const Request&) -> Task<Outcome> {
    // Counted before the sleep, so a test can tell that the handler has begun and that there is
    // something to cancel.
    probe->wait_started++;
    try {
      // Far longer than any client here waits, so in these tests the sleep ends by cancellation,
      // which arrives as an exception.
      co_await runtime::sleep_for(std::chrono::seconds(60));
    } catch (...) {
      probe->wait_cancelled++;
      // The handler only takes note of the cancellation; passing it on keeps it from turning into
      // an ordinary "late" reply.
      throw;
    }
    co_return Response::text(200, "late\n");
  }));
  routes.push_back(route("/inject", "GET", [](const Request& req) -> Task<Outcome> {
    Response r = Response::text(200, "ok\n");
    // Written out as it stands, the CR LF would end this header and start a Set-Cookie of its own.
    r.headers.add("X-Evil", "a\r\nSet-Cookie: injected=1");
    // The length is given because a plain literal would stop at the NUL and leave a harmless "a".
    r.headers.add("X-Nul", std::string("a\0b", 3));
    r.headers.add("X-Fine", "fine");
    r.headers.add("X-Peer", req.peer ? req.peer->ip.to_string() : "none");
    co_return r;
  }));
  routes.push_back(route("/echo", "POST", [](const Request& req) -> Task<Outcome> {
    // Tighter than the 64 KiB the servers are set to, so a body of 2,000 bytes gets as far as this
    // handler and is rejected here.
    if (auto r = require_body_within(req, 1024)) co_return reject(std::move(*r));
    co_return Response::text(200, req.body);
  }));
  // Only "not found" becomes a 404. Every other rejection, be it a wrong method, a body over the
  // route's limit or a refused preflight, becomes a 500, which is why the tests below expect that
  // code.
  RejectionHandler on_rejection = [](const Request&, Rejection r) -> Task<Response> {
    if (r.is_not_found()) co_return Response::json(404, R"({"message":"Not Found"})");
    co_return Response::json(500, "{\"message\":\"Internal Server Error: " + r.debug_string() + "\"}");
  };
  CorsPolicy cors{{"GET", "POST", "OPTIONS"}, {"content-type", "authorization", "x-requested-with"},
                  std::chrono::seconds(86400)};
  // The order matters: CORS sits around the routes, so it can answer a preflight for a path no
  // route knows, and recover is outermost, so rejections from CORS and from the routes both become
  // replies.
  return recover(with_cors(cors, first_of(std::move(routes))), on_rejection);
}

// The runtime and the certificate are made once for the suite, since they can be shared. Each test
// gets a fresh probe and two fresh servers, one plain and one with TLS, which report to that same
// probe.
class ServerProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime::ignore_sigpipe();
    rt_ = new runtime::Runtime(2);
    rt_->start();
    // Made after the runtime has started, because it is handed that runtime to work with.
    cert_ = new test::TestCertificate(test::make_certificate(*rt_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(cert_->dir);
    delete cert_;
    rt_->stop();
    // The threads must have ended before the runtime they run on is deleted.
    rt_->join();
    delete rt_;
  }
  void SetUp() override {
    probe_ = std::make_shared<Probe>();
    ServerOptions o;
    o.body_limit = 64 * 1024;
    o.name = "test";
    plain_ = std::make_unique<test::RunningServer>(*rt_, make_service(probe_), o);
    tls_ = std::make_unique<test::RunningServer>(*rt_, make_service(probe_), o,
                                                 TlsFiles{cert_->cert.string(), cert_->key.string()});
  }
  void TearDown() override {
    plain_.reset();
    tls_.reset();
  }

  test::ToolResult curl(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Quiet, but with error messages kept for the failure output; the test's own certificate is
    // named as the authority, so the TLS ways verify against it.
    std::vector<std::string> all = {"-s", "-S", "--cacert", cert_->cert.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(*rt_, "curl", std::move(all), limit);
  }

  // The three ways a client reaches the server, as curl options plus base URL.
  struct Way {
    std::string name;
    std::vector<std::string> opts;
    bool tls;
  };
  // The protocol option must stay first in opts: the body test reads opts[0] to know which HTTP
  // version to expect.
  std::vector<Way> ways() const {
    return {{"http/1.1", {"--http1.1"}, false},
            {"h2c prior knowledge", {"--http2-prior-knowledge"}, false},
            {"h2 over TLS", {"--http2"}, true},
            {"http/1.1 over TLS", {"--http1.1"}, true}};
  }
  std::string url(const Way& w, std::string_view path) const {
    return w.tls ? tls_->tls_url(path) : plain_->url(path);
  }

  static inline runtime::Runtime* rt_ = nullptr;
  static inline test::TestCertificate* cert_ = nullptr;
  std::shared_ptr<Probe> probe_;
  std::unique_ptr<test::RunningServer> plain_;
  std::unique_ptr<test::RunningServer> tls_;
};

TEST_F(ServerProtocol, EachProtocolServesWholeAndStreamedBodies) {
  std::string expected_finite;
  for (int i = 0; i < 20; ++i) expected_finite += finite_chunk(i);
  auto dir = test::make_temp_dir("bodies");
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    std::string version = w.opts[0] == "--http1.1" ? "1.1" : "2";
    // One URL per curl run: curl 7.88 fails to reuse an h2c prior-knowledge connection.
    for (auto [path, expected] : {std::pair<std::string, std::string>{"/big", *big_body()}, {"/finite", expected_finite}}) {
      SCOPED_TRACE(path);
      auto file = dir / "body";
      std::vector<std::string> args = w.opts;
      args.insert(args.end(), {"-o", file.string(), "-w", "%{http_version} %{response_code}", url(w, path)});
      auto r = curl(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, version + " 200");
      auto got = test::slurp(file);
      EXPECT_EQ(got.size(), expected.size());
      // Compared as a bool so that a mismatch does not print two bodies of up to 2 MiB.
      EXPECT_TRUE(got == expected);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ServerProtocol, Http11KeepsTheConnectionAlive) {
  auto r = curl({"--http1.1", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\\n",
                 plain_->url("/hello"), plain_->url("/finite"), plain_->url("/big")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // curl prints the new connections each transfer needed: one for the first, none for the next
  // two. With /finite in the middle, a chunked reply has to leave the connection usable as well.
  EXPECT_EQ(r.out, "1\n0\n0\n");
}

TEST_F(ServerProtocol, Http2RepliesCarryNoConnectionHeaders) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto r = run_tool(*rt_, "nghttp", {"-nv", tls ? tls_->tls_url("/finite") : plain_->url("/finite")});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
    for (std::string_view h : {"connection:", "keep-alive:", "transfer-encoding:"})
      EXPECT_EQ(r.out.find(std::string("] ") + std::string(h)), std::string::npos) << h << "\n" << r.out;
  }
  // Over HTTP/1.1 the same reply is chunked exactly once.
  auto r = curl({"--http1.1", "-D", "-", "-o", "/dev/null", plain_->url("/finite")});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
  // A handler's keep-alive hint goes out once on a connection that stays open.
  EXPECT_NE(r.out.find("Keep-Alive: timeout=5"), std::string::npos) << r.out;
  // Looks for a second Connection header after the first. With none at all the search starts at 0
  // and again finds nothing, which passes too.
  auto first = r.out.find("Connection:");
  EXPECT_EQ(r.out.find("Connection:", first == std::string::npos ? 0 : first + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("close"), std::string::npos) << r.out;
}

TEST_F(ServerProtocol, H2loadCompletesEveryRequest) {
  // Four connections with up to 16 streams each, so as many as 64 requests are under way at once.
  auto plain = run_tool(*rt_, "h2load", {"-n", "400", "-c", "4", "-m", "16", plain_->url("/hello")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("400 total, 400 started, 400 done, 400 succeeded"), std::string::npos) << plain.out;
  auto tls = run_tool(*rt_, "h2load", {"-n", "40", "-c", "2", "-m", "4", tls_->tls_url("/big")});
  ASSERT_EQ(tls.exit_code, 0) << tls.err;
  EXPECT_NE(tls.out.find("40 total, 40 started, 40 done, 40 succeeded"), std::string::npos) << tls.out;
  EXPECT_NE(tls.out.find("Application protocol: h2"), std::string::npos) << tls.out;
}

TEST_F(ServerProtocol, SlowReaderHoldsOnlyABoundedAmountOfStreamedBody) {
  auto dir = test::make_temp_dir("slow");
  for (const auto& w : ways()) {
    if (w.tls) continue;
    SCOPED_TRACE(w.name);
    // Safe to reset between the two ways, because the round before waited for its producer to end.
    probe_->stream_sent = 0;
    auto out = dir / "stream.ts";
    // The count is never reset, so each round looks for one more than it found here.
    auto ended_before = probe_->producers_ended.load();
    std::vector<std::string> args = w.opts;
    // 256 KiB a second for 3 seconds lets about 768 KiB through, well over the 256 KiB asked for
    // below.
    args.insert(args.end(), std::initializer_list<std::string>{"--limit-rate", "256k", "--max-time", "3", "-o", out.string(), url(w, "/stream")});
    auto r = curl(args);
    EXPECT_EQ(r.exit_code, 28) << r.err;  // ended by --max-time while the body went on
    auto received = std::filesystem::file_size(out);
    auto sent = probe_->stream_sent.load();
    // Read incrementally: a good part arrived before the time was up...
    EXPECT_GT(received, 256u * 1024);
    // ...while the producer stayed within the queue plus what the socket and the client's
    // window hold, instead of running ahead.
    EXPECT_LE(probe_->max_queued.load(), stream_queue);
    // The allowance of 48 MiB is 768 chunks; a producer that did not wait for its reader would be
    // free to pass it.
    EXPECT_LT(sent, received + 48u * 1024 * 1024) << "sent " << sent << " received " << received;
    // The client left: the producer learns it and ends.
    EXPECT_TRUE(eventually([&] { return probe_->producers_ended.load() == ended_before + 1; }));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ServerProtocol, ClientThatGoesAwayCancelsItsHandler) {
  // The probe serves all four ways, so after the n-th both counters should stand at n.
  int n = 0;
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    ++n;
    std::vector<std::string> args = w.opts;
    args.insert(args.end(), std::initializer_list<std::string>{"--max-time", "1", url(w, "/wait")});
    auto r = curl(args);
    EXPECT_EQ(r.exit_code, 28);
    EXPECT_EQ(probe_->wait_started.load(), n);
    // The server learns of the departure only after curl has gone, so this is waited for rather
    // than checked at once.
    EXPECT_TRUE(eventually([&] { return probe_->wait_cancelled.load() == n; }));
  }
}

TEST_F(ServerProtocol, CorsPreflightThroughTheServer) {
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    std::vector<std::string> ok = w.opts;
    // No route matches /anything, so a 200 shows that the CORS layer answered by itself.
    ok.insert(ok.end(), std::initializer_list<std::string>{"-X", "OPTIONS", "-H", "Origin: https://player.example", "-H",
                          "Access-Control-Request-Method: GET", "-D", "-", "-o", "/dev/null", url(w, "/anything")});
    auto r = curl(ok);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string head = r.out;
    // HTTP/2 sends header names in lower case and HTTP/1.1 need not, so one search has to fit
    // both.
    std::ranges::transform(head, head.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(head.find(" 200"), std::string::npos) << r.out;
    EXPECT_NE(head.find("access-control-allow-origin: https://player.example"), std::string::npos) << r.out;
    EXPECT_NE(head.find("access-control-max-age: 86400"), std::string::npos) << r.out;
    EXPECT_NE(head.find("content-length: 0"), std::string::npos) << r.out;

    std::vector<std::string> bad = w.opts;
    bad.insert(bad.end(), std::initializer_list<std::string>{"-X", "OPTIONS", "-H", "Origin: https://player.example", "-H",
                          "Access-Control-Request-Method: DELETE", "-w", "%{response_code}", "-o", "/dev/null",
                          url(w, "/hello")});
    // DELETE is not among the policy's methods, though /hello exists; the rejection comes back
    // through on_rejection as a 500.
    EXPECT_EQ(curl(bad).out, "500");
  }
}

TEST_F(ServerProtocol, HeaderValuesThatWouldSplitTheHeaderAreNotSent) {
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    std::vector<std::string> args = w.opts;
    args.insert(args.end(), std::initializer_list<std::string>{"-D", "-", "-o", "/dev/null", url(w, "/inject")});
    auto r = curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string head = r.out;
    std::ranges::transform(head, head.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(head.find("x-fine: fine"), std::string::npos) << r.out;
    EXPECT_NE(head.find("x-peer: 127.0.0.1"), std::string::npos) << r.out;
    EXPECT_EQ(head.find("set-cookie"), std::string::npos) << r.out;
    // The whole header must be gone, name included, not just cut off at the bad character, while
    // X-Fine from the same reply still arrives.
    EXPECT_EQ(head.find("x-evil"), std::string::npos) << r.out;
    EXPECT_EQ(head.find("x-nul"), std::string::npos) << r.out;
  }
}

TEST_F(ServerProtocol, BodyAndHeaderLimits) {
  auto dir = test::make_temp_dir("limits");
  auto write_file = [&](const char* name, std::size_t n) {
    auto p = dir / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(p, std::ios::binary) << std::string(n, 'b');
    return p.string();
  };
  // Sizes on either side of the two limits: 512 is under the route's 1,024; 2,000 is over it but
  // under the server's 65,536; 100,000 is over both.
  auto small = write_file("small", 512), over_route = write_file("route", 2000), over_server = write_file("server", 100'000);
  std::string big_header = "X-Big: " + std::string(20'000, 'h');
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string code;
  };
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    std::vector<Case> cases = {
        {"within the route's limit", {"--data-binary", "@" + small, url(w, "/echo")}, "200"},
        {"over the route's limit", {"--data-binary", "@" + over_route, url(w, "/echo")}, "500"},
        {"over the server's limit", {"--data-binary", "@" + over_server, url(w, "/echo")}, "413"},
        {"header block too large", {"-H", big_header, url(w, "/hello")}, "431"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args = w.opts;
      args.insert(args.end(), {"-o", "/dev/null", "-w", "%{response_code}"});
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = curl(args);
      // Only the status code decides; curl's exit code is not checked, and its error text is shown
      // if the codes differ.
      EXPECT_EQ(r.out, c.code) << r.err;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::http

namespace pelorin::http {
namespace {

using test::RawH2Client;

TEST_F(ServerProtocol, Http2StreamResetCancelsOnlyThatHandler) {
  RawH2Client client(plain_->port());
  auto waiting = client.get("/wait");
  ASSERT_TRUE(eventually([&] {
    // The client moves its traffic only while pumped. No HTTP/2 stream has the id -1, so this just
    // pumps for a short while between looks at the probe.
    client.pump_until_closed(-1, std::chrono::milliseconds(20));
    return probe_->wait_started.load() == 1;
  }));
  // Sent only once the handler is known to be waiting; an earlier reset could arrive before there
  // was a handler to count the cancellation.
  client.reset(waiting);
  EXPECT_TRUE(eventually([&] {
    client.pump_until_closed(-1, std::chrono::milliseconds(20));
    return probe_->wait_cancelled.load() == 1;
  }));
  // The connection itself goes on serving.
  auto hello = client.get("/hello");
  ASSERT_TRUE(client.pump_until_closed(hello, std::chrono::seconds(10)));
  EXPECT_EQ(client.status(hello), "200");
}

}  // namespace
}  // namespace pelorin::http
