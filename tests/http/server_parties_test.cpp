// What one party (a peer address) can take of a listener: request bodies are counted as
// their bytes arrive (never by the length a head declares), each address has a share of
// the connections and of the bodies, a full table makes room from the party holding the
// most (never a favoured connection), HTTP/2 bodies and decoded headers of both protocols
// count in the same budget, a head can be answered before its body is read, an address
// refused at accept holds nothing, known parties have a reserve, and what a stranger
// holds has a deadline. Clients come from several loopback addresses (127.0.x.y).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "flood_client.hpp"
#include "raw_h2_client.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {
namespace parties {

using namespace std::chrono_literals;
using test::eventually;

runtime::Runtime& rt() { return test::shared_runtime(); }

Service echo_service() {
  return [](const Request& req) -> Task<Response> { co_return Response::text(200, std::to_string(req.body.size())); };
}

// A connection to the server from `source` (127.0.0.x); reads give up after 10 s.
class Client {
 public:
  Client(std::uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    const timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether a reply (or the close) is there to read within `ms`.
  bool answered(int ms) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // The status line's code of the next reply, with its whole reply read; "" when the
  // connection ended (or 10 s passed) first.
  std::string status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    auto length_at = got.find("Content-Length: ");
    std::size_t length = length_at == std::string::npos ? 0 : std::stoul(got.substr(length_at + 16));
    const std::size_t head = got.find("\r\n\r\n") + 4;
    while (got.size() < head + length) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(9, 3);
  }
  std::string get() {
    if (!send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
    return status();
  }
  // True once the server has closed the connection (waits at most 10 s for it).
  bool closed_by_server() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // True when the server has not closed it by now (no wait).
  bool open_now() {
    char c;
    auto n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
};

std::string post_head(std::size_t length, std::string_view path = "/", std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ServerParties, DeclaredBodyLengthsReserveNothing) {
  ServerOptions o;
  o.body_limit = 1024 * 1024;
  o.pending_body_limit = 256 * 1024;
  test::RunningServer server(rt(), echo_service(), o);
  // 30 heads from one address declare 200,000 bytes each and send none of them.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 30; ++i) {
    held.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->send(post_head(200'000)));
  }
  // Requests with bodies from elsewhere are served, every one.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Client probe(server.port(), "127.0.0.3");
    ASSERT_TRUE(probe.send(post_head(60'000) + std::string(60'000, 'p')));
    EXPECT_EQ(probe.status(), "200");
  }
  // Once the held bodies really arrive they count: 30 x 200,000 bytes pass the budget, so
  // some of them are refused on the way, and those that fit are served.
  for (auto& c : held) (void)c->send(std::string(100'000, 'h'));
  for (auto& c : held) (void)c->send(std::string(100'000, 'h'));
  std::size_t served = 0;
  for (auto& c : held) {
    const std::string st = c->status();
    if (st == "200") ++served;
    else EXPECT_EQ(st, "503");
  }
  EXPECT_LT(served, held.size());
  EXPECT_GE(served, 1u);
  // All of it was given back: a body of the whole budget fits again.
  ASSERT_TRUE(eventually([&] {
    Client again(server.port(), "127.0.0.4");
    return again.send(post_head(250'000) + std::string(250'000, 'a')) && again.status() == "200";
  }));
}

TEST(ServerParties, EachAddressHasAShareOfThePendingBodies) {
  ServerOptions o;
  o.body_limit = 1024 * 1024;
  o.pending_body_limit = 1024 * 1024;
  o.body_pools = {BodyPool{.per_address = 64 * 1024}};
  test::RunningServer server(rt(), echo_service(), o);
  // Two unfinished bodies from one address: 20,000 and 50,000 bytes in, one byte each to
  // come. Together they pass the address's share, so exactly one of them is refused.
  Client first(server.port(), "127.0.0.2");
  Client second(server.port(), "127.0.0.2");
  ASSERT_TRUE(first.send(post_head(20'001) + std::string(20'000, 'a')));
  ASSERT_TRUE(second.send(post_head(50'001) + std::string(50'000, 'b')));
  // Another address is not touched by that share.
  Client other(server.port(), "127.0.0.3");
  ASSERT_TRUE(other.send(post_head(60'000) + std::string(60'000, 'c')));
  EXPECT_EQ(other.status(), "200");
  // One of the two is refused once the server has read past the share; only then do the
  // last bytes go, or both could finish before the second's bytes were read.
  ASSERT_TRUE(eventually([&] { return first.answered(10) || second.answered(10); }, 30s));
  (void)first.send("a");  // a refused one may be closed by now
  (void)second.send("b");
  const std::string a = first.status();
  const std::string b = second.status();
  EXPECT_TRUE((a == "200" && b == "503") || (a == "503" && b == "200")) << a << " " << b;
}

// Connections of one address past its share: its own oldest waiting one makes room.
TEST(ServerParties, AnAddressPastItsShareMakesRoomFromItsOwnConnections) {
  ServerOptions o;
  o.max_connections_per_address = 2;
  test::RunningServer server(rt(), echo_service(), o);
  Client a(server.port(), "127.0.0.2");
  Client b(server.port(), "127.0.0.2");
  ASSERT_EQ(b.get(), "200");  // both are in the table before the third comes
  Client c(server.port(), "127.0.0.2");
  EXPECT_EQ(c.get(), "200");
  EXPECT_TRUE(a.closed_by_server()) << "the silent one goes first";
  EXPECT_TRUE(b.open_now());
  // Other addresses are not bounded by that share.
  Client d(server.port(), "127.0.0.3");
  Client e(server.port(), "127.0.0.3");
  EXPECT_EQ(d.get(), "200");
  EXPECT_EQ(e.get(), "200");
  EXPECT_TRUE(b.open_now());
  EXPECT_TRUE(c.open_now());
}

// A full table makes room from the party that holds the most, whatever its
// connections are doing (its idle one first, then its busy one); a connection that sent
// a favoured request stays; with nothing that may go, the new connection is closed at
// once. A party is an address: several connections of one count together.
TEST(ServerParties, AFullTableMakesRoomFromTheLargestHolder) {
  ServerOptions o;
  o.max_connections = 5;
  o.body_pools = {BodyPool{}, BodyPool{.favoured = true}};
  o.body_pool_for = [](const Request& head) -> std::size_t { return head.header("x-trusted") ? 1 : 0; };
  test::RunningServer server(rt(), echo_service(), o);
  // A body under way: the server's 100 Continue says its head has been taken in.
  auto begin_body = [](Client& c) {
    return c.send(post_head(100, "/", "Expect: 100-continue\r\n")) && c.status() == "100";
  };
  Client favoured(server.port(), "127.0.0.2");
  ASSERT_TRUE(favoured.send("GET / HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\n\r\n"));
  ASSERT_EQ(favoured.status(), "200");
  Client busy(server.port(), "127.0.0.3");
  ASSERT_TRUE(begin_body(busy));
  Client idle(server.port(), "127.0.0.3");
  ASSERT_EQ(idle.get(), "200");
  Client silent(server.port(), "127.0.0.5");
  Client other(server.port(), "127.0.0.4");
  ASSERT_EQ(other.get(), "200");
  // Full: 127.0.0.3 holds the most (two connections); its idle one goes first.
  Client probe(server.port(), "127.0.0.9");
  EXPECT_EQ(probe.get(), "200");
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(busy.open_now());
  EXPECT_TRUE(silent.open_now());
  // Still the largest (a request under way holds its head): busy as it is, it goes.
  Client next(server.port(), "127.0.0.6");
  EXPECT_EQ(next.get(), "200");
  EXPECT_TRUE(busy.closed_by_server()) << "the largest holder gives way whatever its state";
  EXPECT_TRUE(favoured.open_now());
  EXPECT_TRUE(silent.open_now());
  EXPECT_TRUE(other.open_now());
  EXPECT_TRUE(probe.open_now());

  // Only favoured connections: nothing may give way, a new one is closed without a reply.
  ServerOptions one = o;
  one.max_connections = 1;
  test::RunningServer small(rt(), echo_service(), one);
  Client kept(small.port(), "127.0.0.2");
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\n\r\n"));
  ASSERT_EQ(kept.status(), "200");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Client extra(small.port(), "127.0.0.8");
    EXPECT_TRUE(extra.closed_by_server());
    EXPECT_TRUE(kept.open_now());
  }
}

TEST(ServerParties, Http2BodiesCountInTheSameBudget) {
  ServerOptions o;
  o.body_limit = 1024 * 1024;
  o.pending_body_limit = 128 * 1024;
  test::RunningServer server(rt(), echo_service(), o);
  {
    test::RawH2Client h2(server.port());
    h2.pump_for(200ms);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(h2.post_partial("/", 30'000));
    ASSERT_TRUE(h2.pump_until([&] { return h2.data_sent() == 8 * 30'000; }, 10'000ms));
    // Frames are taken in order: once this is answered, every body byte above is in.
    auto marker = h2.get("/");
    ASSERT_TRUE(h2.pump_until_closed(marker, 10'000ms));
    // Eight unfinished bodies of 30,000 bytes do not fit in 128 KiB: four at most are
    // kept (two at least, each holding less than twice its bytes), the rest refused.
    const auto refused = std::ranges::count_if(ids, [&](std::int32_t id) { return h2.status(id) == "503"; });
    EXPECT_GE(refused, 4);
    EXPECT_LE(refused, 6);
    for (auto id : ids) EXPECT_TRUE(h2.status(id) == "503" || h2.status(id).empty()) << h2.status(id);
    // While they hold the budget, an HTTP/1.1 body that does not fit beside them is refused.
    Client probe(server.port(), "127.0.0.3");
    ASSERT_TRUE(probe.send(post_head(80'000) + std::string(80'000, 'p')));
    EXPECT_EQ(probe.status(), "503");
  }
  // The HTTP/2 client is gone: its bodies were given back.
  ASSERT_TRUE(eventually([&] {
    Client again(server.port(), "127.0.0.4");
    return again.send(post_head(120'000) + std::string(120'000, 'a')) && again.status() == "200";
  }));
}

TEST(ServerParties, AHeadIsAnsweredBeforeItsBodyIsReadOrCounted) {
  ServerOptions o;
  o.body_limit = 2 * 1024 * 1024;
  o.pending_body_limit = 64 * 1024;
  o.answer_head = [](const Request& head) -> std::optional<Response> {
    if (!head.path.starts_with("/members/")) return std::nullopt;
    return Response::text(403, "no\n");
  };
  test::RunningServer server(rt(), echo_service(), o);
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    strangers.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(strangers.back()->send(post_head(1024 * 1024, "/members/heartbeat")));
    EXPECT_EQ(strangers.back()->status(), "403");
    EXPECT_TRUE(strangers.back()->closed_by_server());
  }
  test::RawH2Client h2(server.port());
  h2.pump_for(200ms);
  auto id = h2.post_endless("/members/heartbeat");
  ASSERT_TRUE(h2.pump_until([&] { return !h2.status(id).empty(); }, 10'000ms));
  EXPECT_EQ(h2.status(id), "403");
  // Nothing of theirs was counted: the whole budget is there.
  Client probe(server.port(), "127.0.0.3");
  ASSERT_TRUE(probe.send(post_head(60'000) + std::string(60'000, 'p')));
  EXPECT_EQ(probe.status(), "200");
}

// Indexed header fields cost a byte on the wire and their whole text once decoded: the
// decoded headers of open streams count in their party's memory, on both protocols, so
// a crowd of 8 addresses never makes the server hold more than its bounds (checked at
// every sample), and every byte comes back once they leave.
TEST(ServerParties, DecodedHeadersCountInEachPartysMemory) {
  ServerOptions o;
  o.party_memory_limit = 2 * 1024 * 1024;
  o.memory_limit = 12 * 1024 * 1024;
  test::RunningServer server(rt(), echo_service(), o);
  std::size_t peak = 0;
  {
    test::Flood h2(server.port(), test::FloodShape::h2_indexed_headers);
    for (int a = 1; a <= 8; ++a) h2.add("127.0.4." + std::to_string(a), 8);
    // The HTTP/1.1 form: heads of 1,700 tiny fields, their bodies never sent.
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
    for (int i = 0; i < 1700; ++i) head += "a:\r\n";
    head += "\r\n";
    std::vector<std::unique_ptr<Client>> h1;
    for (int a = 1; a <= 8; ++a)
      for (int i = 0; i < 8; ++i) {
        h1.push_back(std::make_unique<Client>(server.port(), "127.0.5." + std::to_string(a)));
        h1.back()->send(head);
      }
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      h2.tick();
      const std::size_t held = server.server().memory_held();
      peak = std::max(peak, held);
      // At most the bound, and what a party told to give way still holds on its way out.
      ASSERT_LE(held, o.memory_limit + o.party_memory_limit);
      std::this_thread::sleep_for(5ms);
    }
    // The administrator's own request, beside them, is answered.
    Client own(server.port(), "127.0.0.9");
    EXPECT_EQ(own.get(), "200");
  }
  std::cout << "[figure] decoded headers: at most " << peak / 1024 << " KiB counted while 16 addresses held them\n";
  EXPECT_GT(peak, 4u * 1024 * 1024) << "the headers were not counted";
  EXPECT_TRUE(eventually([&] { return server.server().memory_held() == 0; }))
      << server.server().memory_held() << " bytes still counted after the crowd left";
}

// restrict_ip's hook closes a connection at accept, before it holds anything; slots of
// the reserve go to known parties only; a stranger's request that has not arrived
// whole by its deadline closes its connection, on HTTP/2 too (not just the stream); a
// connection that completes nothing goes.
TEST(ServerParties, AdmissionReservesAndDeadlinesOfStrangers) {
  ServerOptions o;
  o.max_connections = 4;
  o.reserved_connections = 1;
  o.admit_peer = [](const boost::asio::ip::address& ip) { return ip.to_string() != "127.0.0.7"; };
  o.known_party = [](const boost::asio::ip::address& ip) { return ip.to_string() == "127.0.0.9"; };
  o.stranger_request_timeout = 1s;
  o.first_request_timeout = 2s;
  test::RunningServer server(rt(), echo_service(), o);
  {
    Client refused(server.port(), "127.0.0.7");
    EXPECT_TRUE(refused.closed_by_server());
    EXPECT_EQ(server.server().memory_held(), 0u);
  }
  ASSERT_TRUE(eventually([&] { return server.server().memory_held() == 0; }));
  // Strangers take three slots at most: a fourth makes one of them go.
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 1; i <= 3; ++i) {
    strangers.push_back(std::make_unique<Client>(server.port(), "127.0.1." + std::to_string(i)));
    ASSERT_EQ(strangers.back()->get(), "200");
  }
  Client fourth(server.port(), "127.0.1.4");
  EXPECT_EQ(fourth.get(), "200");
  // The victim's close reaches its client a moment after the fourth is served.
  auto open_strangers = [&] {
    int open = 0;
    for (auto& c : strangers) open += c->open_now();
    return open;
  };
  EXPECT_TRUE(eventually([&] { return open_strangers() <= 2; })) << "a stranger took the reserve";
  EXPECT_EQ(open_strangers(), 2) << "more than one stranger was closed";
  Client known(server.port(), "127.0.0.9");
  EXPECT_EQ(known.get(), "200");
  EXPECT_TRUE(fourth.open_now()) << "the known party's slot came from the reserve";
  strangers.clear();

  // HTTP/1.1: a body that never ends closes the connection at the stranger's deadline.
  Client slow(server.port(), "127.0.2.1");
  ASSERT_TRUE(slow.send(post_head(100)));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
  // HTTP/2: a stream left open takes its connection with it.
  test::RawH2Client h2(server.port(), std::nullopt, "127.0.2.2");
  h2.post_stalled("/");
  EXPECT_TRUE(h2.pump_until([&] { return h2.connection_closed(); }, 8s)) << "the connection outlived its stream";
  // A connection that sends nothing (past the sniff) and completes nothing goes too.
  Client silent(server.port(), "127.0.2.3");
  EXPECT_TRUE(silent.closed_by_server());
}

}  // namespace parties
}  // namespace
}  // namespace pelorin::http
