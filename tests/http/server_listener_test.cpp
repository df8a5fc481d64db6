// Listener behaviour: bind failures reported with their cause, an accept loop that
// outlives running out of descriptors, idle keep-alive connections closed, stop().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "http/server.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {

using test::eventually;

Service hello_service() {
  return [](const Request&) -> Task<Response> { co_return Response::text(200, "hello\n"); };
}

runtime::Runtime& rt() { return test::shared_runtime(); }

using test::connect_loopback;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ServerListener, BindFailuresNameTheAddressAndCause) {
  auto loop = boost::asio::ip::make_address("127.0.0.1");
  Server first(rt().executor(), hello_service());
  ASSERT_TRUE(first.bind(loop, 0));
  auto port = first.local_port();
  ASSERT_NE(port, 0);

  Server second(rt().executor(), hello_service());
  auto taken = second.bind(loop, port);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("error binding to 127.0.0.1:" + std::to_string(port) + ": ")) << taken.error();

  auto cert = test::make_certificate(rt());
  auto other = test::make_certificate(rt());
  auto garbage = cert.dir / "garbage.pem";
  std::ofstream(garbage) << "not a key\n";
  struct Case {
    std::string what;
    TlsFiles files;
  };
  std::vector<Case> cases = {
      {"missing certificate", {(cert.dir / "none.pem").string(), cert.key.string()}},
      {"missing key", {cert.cert.string(), (cert.dir / "none.pem").string()}},
      {"unparsable key", {cert.cert.string(), garbage.string()}},
      {"key of another certificate", {cert.cert.string(), other.key.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server s(rt().executor(), hello_service());
    auto r = s.bind(loop, 0, c.files);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error binding to 127.0.0.1:0: ")) << r.error();
  }
  Server good(rt().executor(), hello_service());
  EXPECT_TRUE(good.bind(loop, 0, TlsFiles{cert.cert.string(), cert.key.string()}));
  std::filesystem::remove_all(cert.dir);
  std::filesystem::remove_all(other.dir);
}

TEST(ServerListener, StopEndsRunWithSuccess) {
  Server s(rt().executor(), hello_service());
  ASSERT_TRUE(s.bind(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto result = std::make_shared<std::atomic<int>>(-1);
  boost::asio::co_spawn(
      rt().executor(),
      [](Server& srv, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
        auto r = co_await srv.run();
        out->store(r ? 0 : 1);
      }(s, result),
      boost::asio::detached);
  // A connection left open must not keep the server alive.
  int fd = connect_loopback(s.local_port());
  ASSERT_GE(fd, 0);
  s.stop();
  EXPECT_TRUE(eventually([&] { return result->load() == 0; }));
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

// A stop that comes before run() has started holds: run() ends at once with success
// and accepts nothing, whether the stop came before or after the acceptor was bound.
TEST(ServerListener, StopBeforeRunHolds) {
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "not bound");
    Server s(rt().executor(), hello_service());
    if (bound) {
      ASSERT_TRUE(s.bind(boost::asio::ip::make_address("127.0.0.1"), 0));
    }
    const auto port = s.local_port();
    s.stop();
    auto ran = rt().block_on(runtime::with_timeout(std::chrono::seconds(10), s.run()));
    ASSERT_TRUE(ran) << "run() did not end";
    EXPECT_TRUE(*ran) << ran->error();
    if (bound) {
      EXPECT_LT(connect_loopback(port), 0) << "the listener still takes connections";
    }
  }
}

// After a stop, run() ends only once the open connections have: a caller that shuts
// down next (the log writer, the database) finds no reply still being made.
TEST(ServerListener, RunEndsAfterTheConnectionsItServed) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Service slow = [entered, finished](const Request&) -> Task<Response> {
    entered->store(true);
    // Work that does not notice cancellation, as a handler in a blocking call.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    finished->store(true);
    co_return Response::text(200, "late\n");
  };
  Server s(rt().executor(), slow);
  ASSERT_TRUE(s.bind(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto finished_at_end = std::make_shared<std::atomic<int>>(-1);
  boost::asio::co_spawn(
      rt().executor(),
      [](Server& srv, std::shared_ptr<std::atomic<int>> out, std::shared_ptr<std::atomic<bool>> done,
         std::shared_ptr<std::atomic<int>> done_at_end) -> Task<void> {
        auto r = co_await srv.run();
        done_at_end->store(done->load() ? 1 : 0);
        out->store(r ? 0 : 1);
      }(s, result, finished, finished_at_end),
      boost::asio::detached);
  int fd = connect_loopback(s.local_port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  s.stop();
  ASSERT_TRUE(eventually([&] { return result->load() == 0; }));
  EXPECT_EQ(finished_at_end->load(), 1) << "run() ended while a handler was still at work";
  ::close(fd);
}

TEST(ServerListener, AcceptLoopOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe; with every descriptor taken its
  // checks misfire on ordinary virtual calls, so this runs in unsanitized builds only.
  GTEST_SKIP() << "needs an unsanitized build: the sanitizers need free descriptors";
#endif
  test::RunningServer server(rt(), hello_service());
  // The client socket exists before the descriptors run out; the server's accept cannot
  // get one for its end of the connection.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (;;) {
    int fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Let the accept loop hit EMFILE a few times.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : hogs) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(rc, 0);
  ASSERT_GT(hogs.size(), 0u);
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  auto reply = read_all(client);
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("hello\n")) << reply;
}

TEST(ServerListener, IdleAndStalledConnectionsAreClosed) {
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(300);
  o.header_timeout = std::chrono::milliseconds(300);
  o.request_timeout = std::chrono::milliseconds(300);
  test::RunningServer server(rt(), hello_service(), o);
  struct Case {
    std::string what;
    std::string send;
    std::string expect_prefix;
  };
  std::vector<Case> cases = {
      {"silent connection", "", ""},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"head never finished", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"h2 preface then nothing", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    if (!c.send.empty()) {
      ASSERT_EQ(::write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
    }
    auto t0 = std::chrono::steady_clock::now();
    auto got = read_all(fd);  // returns at EOF; SO_RCVTIMEO bounds it at 10 s
    auto waited = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.expect_prefix)) << got;
    EXPECT_LT(waited, std::chrono::seconds(8)) << "connection was not closed";
  }
}

TEST(ServerListener, PeerThatLeavesBeforeAnyRequestIsLetGoAtOnce) {
  // A long header limit: a closed peer must not hold its socket until then.
  ServerOptions o;
  o.header_timeout = std::chrono::seconds(120);
  test::RunningServer server(rt(), hello_service(), o);
  for (std::string sent : {std::string(), std::string("PRI * HT")}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "part of the h2 preface");
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    if (!sent.empty()) {
      ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    // 0 is the server's close; -1 would be the 10-second receive limit running out.
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
  }
}

// Bounds a listener puts on what connections make it hold: the connection count, the
// body a request may send as decided from its head (refused before any body byte is
// sent), and all pending bodies together, counted as their bytes arrive.
TEST(ServerListener, ConnectionsAndBodiesAreBounded) {
  ServerOptions o;
  o.max_connections = 3;
  o.pending_body_limit = 1000;
  o.body_limit = 800;
  o.body_limit_for = [](const Request& head) -> std::size_t { return head.header("x-trusted") ? 800 : 100; };
  test::RunningServer server(rt(), hello_service(), o);
  auto exchange = [&](int fd, const std::string& text) {
    if (fd < 0 || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return std::string();
    char buf[512];
    auto n = ::read(fd, buf, sizeof buf);  // SO_RCVTIMEO bounds it at 10 s
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  auto post = [](std::size_t length, bool trusted, std::string_view extra = "") {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(trusted ? "X-Trusted: 1\r\n" : "") + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    std::string what;
    std::size_t length;
    bool trusted;
    std::string status;
  };
  for (const auto& c : std::vector<Case>{{"untrusted, over its limit", 101, false, "HTTP/1.1 413"},
                                         {"trusted, over the server's limit", 801, true, "HTTP/1.1 413"}}) {
    SCOPED_TRACE(c.what);
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(exchange(fd, post(c.length, c.trusted)).starts_with(c.status));
    ::close(fd);
  }
  // Two trusted requests whose bodies are still coming, 500 and 600 bytes in: together
  // they pass the pending bound, so the later one is refused. On a loaded machine the
  // probe's bytes can be read before the first's and refuse the first instead, so a
  // round whose probe was not refused starts again with a fresh first.
  int first = -1;
  ASSERT_TRUE(eventually([&] {
    if (first >= 0) ::close(first);
    first = connect_loopback(server.port());
    const std::string start = post(600, true) + std::string(500, 'a');
    if (first < 0 || ::send(first, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size()))
      return false;
    int probe = connect_loopback(server.port());
    if (probe < 0) return false;
    const timeval wait{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const bool refused = exchange(probe, post(700, true) + std::string(600, 'p')).starts_with("HTTP/1.1 503");
    ::close(probe);
    return refused;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(exchange(first, std::string(100, 'b')).starts_with("HTTP/1.1 200"));
  ::close(first);
  ASSERT_TRUE(eventually([&] {
    int again = connect_loopback(server.port());
    const bool served = exchange(again, post(600, true) + std::string(600, 'c')).starts_with("HTTP/1.1 200");
    ::close(again);
    return served;
  }));

  // At the connection bound, with every connection of the one party in the middle of a
  // request, a further one of that party takes the place of its oldest.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    // Connections of the steps above may still be ending: retried until taken in.
    ASSERT_TRUE(eventually([&] {
      int fd = connect_loopback(server.port());
      if (exchange(fd, post(10, true, "Expect: 100-continue\r\n")).starts_with("HTTP/1.1 100")) {
        held.push_back(fd);
        return true;
      }
      ::close(fd);
      return false;
    }));
  }
  int extra = connect_loopback(server.port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(exchange(extra, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200"));
  ::close(extra);
  char c;
  EXPECT_EQ(::read(held.front(), &c, 1), 0) << "the oldest connection of the party stayed";
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace pelorin::http
