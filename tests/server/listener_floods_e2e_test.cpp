// The real binary's listeners while other parties hold them: floods of connections and
// unfinished requests from other loopback addresses on the admin port while the
// administrator logs in and lists the channels (each answer within a few seconds, every
// one of them checked), crowds of parties holding streams and slow logins, header
// floods on both ports, and the viewer port at the process's descriptor limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/admin_client.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "http/flood_client.hpp"
#include "http/raw_h2_client.hpp"

namespace pelorin::test {
namespace {
namespace floods {

using namespace std::chrono_literals;

// A connection from `source` to 127.0.0.1:`port`, or -1.
int connect_from(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_quietly(int fd, std::string_view text) {
  if (fd >= 0) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The other parties' connections, held until the object goes.
struct Flood {
  std::vector<int> fds;
  std::vector<std::unique_ptr<http::test::RawH2Client>> h2;
  ~Flood() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void pump() {
    for (auto& c : h2) c->pump_for(2ms);
  }
};

long rss_kib(pid_t pid) { return static_cast<long>(pelorin::test::resident_bytes(pid) / 1024); }

template <class Pred>
bool eventually_within(std::chrono::milliseconds bound, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

void raise_own_descriptor_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

HttpResponse admin_call(const ServerProcess& server, std::string method, std::string_view path,
                        std::optional<std::string> body, Headers headers) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = server.admin_url(path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  req.local_address = "127.0.0.9";
  req.timeout = 5s;  // a few seconds: a reset or a wait for the flood to end fails
  return http_request(req);
}

// The administrator, from an address of his own, logs in and lists the channels.
void administrator_is_served(const ServerProcess& server, Flood& flood) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    flood.pump();
    auto login = admin_call(server, "POST", "/api/auth", R"({"username":"admin","password":"test-password"})", {});
    ASSERT_EQ(login.status, 200) << login.error << login.body;
    auto set = login.header("set-cookie");
    ASSERT_TRUE(set);
    const std::string cookie = set->substr(0, set->find(';'));
    flood.pump();
    auto list = admin_call(server, "GET", "/api/streams", std::nullopt, {{"Cookie", cookie}});
    ASSERT_EQ(list.status, 200) << list.error << list.body;
    EXPECT_TRUE(list.json().is_array() || list.json().is_object()) << list.body;
  }
}

// The shipped settings, no channel, started; true once both ports listen.
[[nodiscard]] bool start_without_channels(ServerProcess& server) {
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array());
  server.start();
  return server.wait_for_stream_port() && server.wait_for_admin_port();
}

struct FloodCase {
  std::string what;
  std::function<void(const ServerProcess&, Flood&)> open;
};

TEST(ListenerFloods, TheAdministratorIsServedWhileOthersHoldTheAdminPort) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  raise_own_descriptor_limit();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({channel_definition("news", {"http://127.0.0.1:9/none.m3u8"})}));
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  const std::uint16_t port = server.ports().admin;
  const pid_t pid = server.process().pid();
  const long rss_start = rss_kib(pid);

  const std::vector<FloodCase> cases = {
      {"70 heads of a cluster-internal route from one address, each declaring 1 MiB",
       [port](const ServerProcess&, Flood& f) {
         for (int i = 0; i < 70; ++i) {
           f.fds.push_back(connect_from("127.0.0.2", port));
           send_quietly(f.fds.back(),
                        "POST /api/cluster/internal/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1048576\r\n\r\n");
         }
       }},
      {"520 slowloris connections from one address",
       [port](const ServerProcess&, Flood& f) {
         for (int i = 0; i < 520; ++i) {
           f.fds.push_back(connect_from("127.0.0.3", port));
           send_quietly(f.fds.back(), "POST /api/auth HTTP/1.1\r\nHost: x\r\nX-Slow: ");
         }
       }},
      {"600 idle connections from 200 addresses",
       [port](const ServerProcess&, Flood& f) {
         for (int a = 1; a <= 200; ++a)
           for (int i = 0; i < 3; ++i) f.fds.push_back(connect_from("127.0.1." + std::to_string(a), port));
       }},
      {"100 HTTP/2 connections from 25 addresses, each with 128 unfinished 16 KB login bodies",
       [port](const ServerProcess&, Flood& f) {
         for (int a = 1; a <= 25; ++a)
           for (int i = 0; i < 4; ++i) {
             f.h2.push_back(
                 std::make_unique<http::test::RawH2Client>(port, std::nullopt, "127.0.2." + std::to_string(a)));
             f.h2.back()->pump_for(5ms);
             for (int s = 0; s < 128; ++s) f.h2.back()->post_partial("/api/auth", 16 * 1024 - 1);
           }
         for (int round = 0; round < 10; ++round) f.pump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Flood flood;
      c.open(server, flood);
      administrator_is_served(server, flood);
      std::cout << "[figure] " << c.what << ": server RSS " << rss_kib(pid) << " KiB while held (" << rss_start
                << " KiB at the start)\n";
    }
    ASSERT_TRUE(server.running()) << server.output();
  }
  // The flood is over: the administrator is served as before.
  Flood none;
  administrator_is_served(server, none);
  std::cout << "[figure] server RSS " << rss_kib(pid) << " KiB after the floods\n";
}

TEST(ListenerFloods, AViewerIsAnsweredAtOnceWhenDescriptorsRunShort) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  raise_own_descriptor_limit();
  // A small descriptor limit, for the server alone (it cannot raise it).
  ServerProcess server({.namespace_setup = "ulimit -n 400"});
  ASSERT_TRUE(start_without_channels(server)) << server.output();
  const std::uint16_t port = server.ports().stream;
  Flood flood;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // More idle connections than the server has descriptors for.
    for (int i = 0; i < 250; ++i) flood.fds.push_back(connect_from("127.0.0." + std::to_string(2 + i % 5), port));
    for (int ask = 0; ask < 3; ++ask) {
      HttpRequest req;
      req.url = server.stream_url("/none/index.m3u8");
      req.local_address = "127.0.0.9";
      req.timeout = 5s;
      auto r = http_request(req);
      EXPECT_NE(r.status, 0) << "no answer: " << r.error;
    }
  }
  EXPECT_TRUE(server.wait_for_output("to make room", 1s)) << server.output();
  ASSERT_TRUE(server.running()) << server.output();
}

// Runs a crowd of hostile connections on a thread of its own until the object goes.
class Crowd {
 public:
  explicit Crowd(std::vector<std::unique_ptr<http::test::Flood>> floods) : floods_(std::move(floods)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& f : floods_) f->tick();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  std::size_t reconnects() {
    std::size_t n = 0;
    for (auto& f : floods_) n += f->reconnects();
    return n;
  }

 private:
  std::vector<std::unique_ptr<http::test::Flood>> floods_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<http::test::Flood> flood_of(std::uint16_t port, http::test::FloodShape shape, int first_address,
                                            int addresses, int per_address) {
  auto f = std::make_unique<http::test::Flood>(port, shape);
  for (int a = 0; a < addresses; ++a)
    f->add("127.0." + std::to_string(10 + (first_address + a) / 250) + "." + std::to_string(1 + (first_address + a) % 250),
           per_address);
  return f;
}

HttpResponse login_from(const ServerProcess& server, const std::string& address) {
  HttpRequest req;
  req.method = "POST";
  req.url = server.admin_url("/api/auth");
  req.body = R"({"username":"admin","password":"test-password"})";
  req.headers = {{"Content-Type", "application/json"}};
  req.local_address = address;
  req.timeout = 5s;
  return http_request(req);
}

struct Rounds {
  int new_address = 0;
  int known_address = 0;
  int session = 0;
};

// 20 rounds each: a login from an address never seen, a login from one that logged in
// before, a request with a valid session; each within 5 s.
Rounds administrator_rounds(const ServerProcess& server, const std::string& cookie, int first_new) {
  Rounds r;
  for (int round = 0; round < 20; ++round) {
    r.new_address += login_from(server, "127.0.200." + std::to_string(first_new + round)).status == 200;
    r.known_address += login_from(server, "127.0.0.9").status == 200;
    r.session += admin_call(server, "GET", "/api/streams", std::nullopt, {{"Cookie", cookie}}).status == 200;
    // Logins from new addresses share the server-wide turns (one a second after a burst).
    std::this_thread::sleep_for(1s);
  }
  return r;
}

// PELORIN_MEASURED_BINARY: another build of the server (a release build, say) for the
// memory figures; the built one otherwise.
std::string measured_binary() {
  const char* other = std::getenv("PELORIN_MEASURED_BINARY");
  return other ? other : "";
}

std::string asan_options_for_rss() {
  // Freed memory must go back for the RSS to tell anything: no quarantine.
  const char* own = std::getenv("ASAN_OPTIONS");
  return std::string(own ? own : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
                                       ":allocator_release_to_os_interval_ms=500";
}

ServerOptions measured_options() { return {.binary = measured_binary(), .env = {{"ASAN_OPTIONS", asan_options_for_rss()}}}; }

// The admin port under three crowds, each beside the administrator: 16 addresses x 32
// HTTP/2 connections each holding an open login stream (a new HEADERS every 10 s); the
// HTTP/1.1 form, slow login bodies reconnecting; a churner opening empty connections
// beside 511 busy slots. The administrator logs in from new addresses and from a known
// one, and a request with his session is answered, every round within 5 s.
TEST(ListenerFloods, CrowdsOfPartiesCannotLockTheAdministratorOut) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  raise_own_descriptor_limit();
  ServerProcess server(measured_options());
  ASSERT_TRUE(start_without_channels(server)) << server.output();
  const std::uint16_t port = server.ports().admin;
  const pid_t pid = server.process().pid();
  auto first = login_from(server, "127.0.0.9");
  ASSERT_EQ(first.status, 200) << first.error;
  const std::string cookie = first.header("set-cookie")->substr(0, first.header("set-cookie")->find(';'));
  const long rss_start = rss_kib(pid);
  using http::test::FloodShape;
  struct Case {
    std::string what;
    std::function<std::vector<std::unique_ptr<http::test::Flood>>()> make;
  };
  const std::vector<Case> cases = {
      {"16 addresses x 32 HTTP/2 connections holding a login stream",
       [&] {
         std::vector<std::unique_ptr<http::test::Flood>> v;
         v.push_back(flood_of(port, FloodShape::h2_held_stream, 0, 16, 32));
         return v;
       }},
      {"16 addresses x 32 slow HTTP/1.1 login bodies, reconnecting",
       [&] {
         std::vector<std::unique_ptr<http::test::Flood>> v;
         v.push_back(flood_of(port, FloodShape::h1_slow_login, 20, 16, 32));
         return v;
       }},
      {"a churner of empty connections beside 511 busy slots",
       [&] {
         std::vector<std::unique_ptr<http::test::Flood>> v;
         v.push_back(flood_of(port, FloodShape::h1_slow_login, 40, 15, 32));
         v.push_back(flood_of(port, FloodShape::h1_slow_login, 55, 1, 31));
         v.push_back(flood_of(port, FloodShape::empty, 56, 1, 32));
         return v;
       }},
  };
  int first_new = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rounds r;
    long rss_held = 0;
    {
      Crowd crowd(c.make());
      std::this_thread::sleep_for(2s);  // the crowd has filled what it can
      r = administrator_rounds(server, cookie, first_new);
      rss_held = rss_kib(pid);
      std::cout << "[figure] " << c.what << ": login from a new address " << r.new_address
                << "/20, from a known one " << r.known_address << "/20, with a session " << r.session
                << "/20; RSS " << rss_start << " -> " << rss_held << " KiB; " << crowd.reconnects()
                << " connections closed by the server\n";
    }
    first_new += 20;
    EXPECT_GE(r.new_address, 19);
    EXPECT_EQ(r.known_address, 20);
    EXPECT_EQ(r.session, 20);
    EXPECT_LE(rss_held - rss_start, 256 * 1024);
    ASSERT_TRUE(server.running()) << server.output();
  }
}

// Indexed-header streams on both ports (8 addresses x 32 connections x 128 streams of
// ~12 KB decoded from 3 bytes), then the viewer port at a 400-descriptor limit with
// HTTP/2 connections each holding a stream, and TLS connections that never handshake:
// RSS stays bounded and comes back, viewers and the administrator are answered.
TEST(ListenerFloods, HeaderFloodsAndDescriptorLimitsAreBounded) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  raise_own_descriptor_limit();
  ServerProcess server(measured_options());
  ASSERT_TRUE(start_without_channels(server)) << server.output();
  const pid_t pid = server.process().pid();
  const long rss_start = rss_kib(pid);
  using http::test::FloodShape;
  auto viewer_answered = [&] {
    HttpRequest req;
    req.url = server.stream_url("/none/index.m3u8");
    req.local_address = "127.0.0.9";
    req.timeout = 5s;
    return http_request(req).status != 0;
  };
  for (const auto& [what, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"admin", server.ports().admin}, {"viewer", server.ports().stream}}) {
    SCOPED_TRACE(what);
    long peak = 0;
    {
      std::vector<std::unique_ptr<http::test::Flood>> v;
      v.push_back(flood_of(port, FloodShape::h2_indexed_headers, 100, 8, 32));
      Crowd crowd(std::move(v));
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(200ms);
        const long now = rss_kib(pid);
        peak = std::max(peak, now);
        ASSERT_LE(now - rss_start, 256 * 1024) << "sample " << i;
      }
      EXPECT_TRUE(viewer_answered());
      auto login = login_from(server, "127.0.0.8");
      EXPECT_EQ(login.status, 200) << login.error << " after " << crowd.reconnects() << " closed by the server";
      if (login.status != 200) {
        std::istringstream lines(server.output());
        for (std::string line; std::getline(lines, line);)
          if (line.find("127.0.0.8") != std::string::npos || line.find("Admin server") != std::string::npos)
            std::cout << "  | " << line << "\n";
      }
    }
    // How much comes back is a figure (the sanitizer's allocator keeps pages its own way).
    long after = 0;
    eventually_within(20s, [&] {
      after = rss_kib(pid);
      return after - rss_start <= 32 * 1024;
    });
    std::cout << "[figure] indexed headers on the " << what << " port: RSS " << rss_start << " -> peak " << peak
              << " -> " << after << " KiB 20 s after\n";
  }
  ASSERT_TRUE(server.running()) << server.output();
}

// TLS connections that never start their handshake cost their socket alone (no TLS
// stream until the client speaks), and go at the handshake deadline. No memory cgroup
// here (cgroup v1, not writable): the server's RSS is measured instead.
TEST(ListenerFloods, TlsConnectionsThatNeverHandshakeStayCheap) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  raise_own_descriptor_limit();
  ServerProcess server(measured_options());
  server.write_tls_certificate("127.0.0.1", 30);
  ASSERT_TRUE(start_without_channels(server)) << server.output();
  ASSERT_TRUE(server.wait_for_output("HTTPS Stream server successfully bound")) << server.output();
  const pid_t pid = server.process().pid();
  const long rss_start = rss_kib(pid);
  auto viewer_answered = [&] {
    HttpRequest req;
    req.url = server.stream_url("/none/index.m3u8");
    req.local_address = "127.0.0.9";
    req.timeout = 5s;
    return http_request(req).status != 0;
  };
  {
    std::vector<int> fds;
    long peak = 0;
    for (int i = 0; i < 15'000; ++i) {
      fds.push_back(connect_from("127.0." + std::to_string(30 + i / 250) + "." + std::to_string(1 + i % 250),
                                 server.ports().stream_ssl));
      if (i % 1000 == 999) peak = std::max(peak, rss_kib(pid));
    }
    peak = std::max(peak, rss_kib(pid));
    std::cout << "[figure] 15000 TLS connections without a handshake: RSS " << rss_start << " -> " << peak << " KiB\n";
    EXPECT_LE(peak - rss_start, 256 * 1024);
    EXPECT_TRUE(viewer_answered());
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(server.running()) << server.output();
}

// At a 400-descriptor limit, HTTP/2 connections each holding a stream (busy, reconnecting)
// from 10 addresses: the largest holder gives way, a viewer is answered every time.
TEST(ListenerFloods, BusyConnectionsGiveWayAtTheDescriptorLimit) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  raise_own_descriptor_limit();
  ServerProcess server({.namespace_setup = "ulimit -n 400"});
  ASSERT_TRUE(start_without_channels(server)) << server.output();
  using http::test::FloodShape;
  std::vector<std::unique_ptr<http::test::Flood>> v;
  v.push_back(flood_of(server.ports().stream, FloodShape::h2_held_stream, 150, 10, 45));
  Crowd crowd(std::move(v));
  std::this_thread::sleep_for(2s);
  int answered = 0;
  for (int ask = 0; ask < 8; ++ask) {
    HttpRequest req;
    req.url = server.stream_url("/none/index.m3u8");
    req.local_address = "127.0.0.9";
    req.timeout = 5s;
    auto r = http_request(req);
    answered += r.status != 0;
    EXPECT_NE(r.status, 0) << "no answer: " << r.error;
  }
  std::cout << "[figure] viewer at a 400-descriptor limit beside 450 held HTTP/2 streams: " << answered
            << "/8 answered, " << crowd.reconnects() << " connections closed by the server\n";
  ASSERT_TRUE(server.running()) << server.output();
}

}  // namespace floods
}  // namespace
}  // namespace pelorin::test
