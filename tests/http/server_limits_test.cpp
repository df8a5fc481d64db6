// What a hostile client can make the server hold, and for how long: request deadlines
// that trickling cannot stretch, framing that can never complete, HTTP/2 windows that
// open only for body bytes kept, and HTTP/2 time limits that hold with streams open.
// Deadlines are short here so that each case ends in well under a second.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "raw_h2_client.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {

using namespace std::chrono_literals;
using test::RawH2Client;

runtime::Runtime& rt() { return test::shared_runtime(); }

Service echo_service() {
  return [](const Request& req) -> Task<Response> {
    if (req.path == "/big") {
      static const auto big = std::make_shared<const std::string>(2 * 1024 * 1024, 'B');
      co_return Response::shared(200, SharedBody(big), "application/octet-stream");
    }
    co_return Response::text(200, req.body);
  };
}

int connect_loopback(std::uint16_t port) {
  int fd = test::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect");
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server closes (or 10 s of silence).
std::string read_reply(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the server has ended the connection (nothing more will come).
bool server_closed(int fd) {
  char c;
  auto n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// ---- HTTP/1.1 ----

TEST(ServerLimits, Http11RequestDeadlineIsNotStretchedByTrickling) {
  ServerOptions o;
  o.request_timeout = 400ms;
  o.idle_timeout = 60s;  // long: only the request's own deadline may end these
  test::RunningServer server(rt(), echo_service(), o);
  struct Case {
    std::string what;
    std::string head;
    std::string drip;  // sent every 50 ms, 100 times (5 s), unless the server ends it
  };
  const std::vector<Case> cases = {
      {"body by the byte", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
      {"chunked body by the chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1\r\nb\r\n"},
      {"head by the line", "GET /hello HTTP/1.1\r\nHost: x\r\n", "X-Drip: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, c.head));
    int dripped = 0;
    while (dripped < 100 && !server_closed(fd)) {
      std::this_thread::sleep_for(50ms);
      if (!send_all(fd, c.drip)) break;
      ++dripped;
    }
    EXPECT_LT(dripped, 100) << "the trickle kept the request alive for 5 s";
    EXPECT_TRUE(test::eventually([&] { return server_closed(fd); }, 2000ms));
    EXPECT_EQ(read_reply(fd).find("200 OK"), std::string::npos);
    ::close(fd);
  }
}

TEST(ServerLimits, Http11FramingThatCannotBeReadIsRefusedAtOnce) {
  // Long time limits: a reply must come from the framing check, not from a deadline.
  test::RunningServer server(rt(), echo_service());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string big(40'000, 'e');
  struct Case {
    std::string what;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"chunk extension past the read-ahead",
       head + "Transfer-Encoding: chunked\r\n\r\n1;ext=" + big + "\r\nx\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"trailer past the read-ahead", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"xchunked", head + "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"empty coding list", head + "Transfer-Encoding: ,\r\n\r\n", "HTTP/1.1 400 "},
      {"a coding besides chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      // The readable forms still work.
      {"chunked in any case", head + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
      {"chunked split over two fields",
       head + "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_loopback(server.port());
    send_all(fd, c.request);  // the server may refuse before all of it is sent
    auto reply = read_reply(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
    if (c.status_line == "HTTP/1.1 200 ") {
      EXPECT_TRUE(reply.ends_with("hello")) << reply;
    }
  }
}

TEST(ServerLimits, Http11BodyOverTheLimitIsRefusedBeforeItIsSent) {
  ServerOptions o;
  o.body_limit = 4096;
  test::RunningServer server(rt(), echo_service(), o);
  struct Case {
    std::string what;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n", "HTTP/1.1 413 "},
      {"declared with 100-continue",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 "},
      {"chunk past the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, c.request));
    auto reply = read_reply(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
  }
}

// Requests that arrive in one burst, far more than one read takes: every one is answered,
// none waits for bytes that are already there.
TEST(ServerLimits, Http11BurstOfPipelinedRequestsIsAnsweredWhole) {
  test::RunningServer server(rt(), echo_service());
  std::string burst;
  std::vector<std::string> bodies;
  for (char c : std::string("abcdef")) {
    bodies.emplace_back(9000, c);
    burst += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n" + bodies.back();
  }
  burst += "GET /end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int fd = connect_loopback(server.port());
  ASSERT_TRUE(send_all(fd, burst));
  const auto reply = read_reply(fd);
  ::close(fd);
  std::size_t answered = 0;
  for (auto at = reply.find("HTTP/1.1 200 "); at != std::string::npos; at = reply.find("HTTP/1.1 200 ", at + 1))
    ++answered;
  EXPECT_EQ(answered, bodies.size() + 1);
  std::size_t from = 0;
  for (const auto& body : bodies) {
    const auto at = reply.find(body, from);
    ASSERT_NE(at, std::string::npos) << "body of '" << body.front() << "' missing or out of order";
    from = at + body.size();
  }
}

// ---- HTTP/2 ----

TEST(ServerLimits, Http2WindowOpensOnlyForBodyBytesKept) {
  ServerOptions o;
  o.body_limit = 4096;
  o.request_timeout = 500ms;
  test::RunningServer server(rt(), echo_service(), o);
  RawH2Client client(server.port());
  client.pump_for(200ms);  // the server's settings first: its window for request bodies
  auto id = client.post_endless("/echo");
  ASSERT_TRUE(client.pump_until([&] { return client.status(id) == "413"; }, 5000ms));
  // The body never ends; the stream goes at the request's deadline.
  ASSERT_TRUE(client.pump_until_closed(id, 5000ms));
  EXPECT_EQ(client.close_code(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  // The server's window let through the limit and a byte, nothing more.
  EXPECT_LE(client.data_sent(), 4097u);
  // The connection serves on.
  auto next = client.get("/hello");
  ASSERT_TRUE(client.pump_until_closed(next, 5000ms));
  EXPECT_EQ(client.status(next), "200");
}

TEST(ServerLimits, Http2BodiesHeldPerConnectionStayUnderTheCap) {
  ServerOptions o;
  o.body_limit = 1024 * 1024;
  o.h2_connection_body_limit = 128 * 1024;
  test::RunningServer server(rt(), echo_service(), o);
  RawH2Client client(server.port());
  client.pump_for(200ms);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(client.post_endless("/echo"));
  client.pump_for(1000ms);
  const auto held = client.data_sent();
  // What the cap holds plus one initial connection window in flight.
  EXPECT_LE(held, 128u * 1024 + 65'535);
  EXPECT_GT(held, 128u * 1024);  // the window did reopen for bytes under the cap
  // Streams that go hand their share back, and the others move on.
  for (int i = 0; i < 8; ++i) client.reset(ids[i]);
  client.pump_for(1000ms);
  EXPECT_GT(client.data_sent(), held);
  EXPECT_FALSE(client.connection_closed());
}

TEST(ServerLimits, Http2TimeLimitsHoldWithStreamsOpen) {
  ServerOptions o;
  o.request_timeout = 300ms;
  o.write_timeout = 300ms;
  o.idle_timeout = 300ms;
  test::RunningServer server(rt(), echo_service(), o);
  {
    SCOPED_TRACE("request bodies that never end");
    RawH2Client client(server.port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(client.post_stalled("/echo"));
    EXPECT_TRUE(client.pump_until([&] { return std::ranges::all_of(ids, [&](auto id) { return client.closed(id); }); },
                                  5000ms));
    for (auto id : ids) EXPECT_EQ(client.close_code(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL)) << id;
    // Then nothing is in progress: the connection goes.
    EXPECT_TRUE(client.pump_until([&] { return client.connection_closed(); }, 5000ms));
    EXPECT_TRUE(client.got_goaway());
  }
  {
    SCOPED_TRACE("replies to a peer whose window stays shut");
    RawH2Client client(server.port(), 0);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(client.get("/big"));
    EXPECT_TRUE(client.pump_until([&] { return std::ranges::all_of(ids, [&](auto id) { return client.closed(id); }); },
                                  5000ms));
    for (auto id : ids) {
      EXPECT_EQ(client.status(id), "200");
      EXPECT_EQ(client.close_code(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL)) << id;
    }
    EXPECT_TRUE(client.pump_until([&] { return client.connection_closed(); }, 5000ms));
  }
}

}  // namespace
}  // namespace pelorin::http
