// The real binary's listeners while other parties hold them: floods of connections and
// unfinished requests from other loopback addresses on the admin port while the
// administrator logs in and lists the channels (each answer within a few seconds, every
// one of them checked), and the viewer port at the process's descriptor limit.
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

#include "harness/admin_client.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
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

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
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
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array());
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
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

}  // namespace floods
}  // namespace
}  // namespace pelorin::test
