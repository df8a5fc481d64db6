// The real binary given its listening sockets by a stand-in service manager (the test
// holds them and passes them at each start, as a socket unit does, or keeps what the
// server gave it, as the installed unit's descriptor store does): requests made while
// it is down are answered by the next start, and sockets it has no listener for are
// closed, said, and not kept any more.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

std::string handed_over(std::string_view label, std::uint16_t port) {
  return fmt::format("{} listens on the socket of port {} handed over by the service manager", label, port);
}

std::string unused(std::uint16_t port) {
  return fmt::format("Listening socket for port {} handed over by the service manager matches no listener; closed",
                     port);
}

// Started on the sockets it was handed: both listeners took theirs.
void start_on_handed_sockets(ServerProcess& server) {
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_output(handed_over("HTTP Stream server", server.ports().stream), 60s))
      << server.output();
  ASSERT_TRUE(server.wait_for_output(handed_over("Admin server", server.ports().admin), 60s));
}

void expect_both_ports_answer(const ServerProcess& server) {
  for (const auto& url : {server.admin_url("/nothing-here"), server.stream_url("/nothing-here")}) {
    auto r = http_request({.url = url});
    ASSERT_TRUE(r.ok()) << url << ": " << r.error;
    EXPECT_EQ(r.status, 404) << url;
  }
}

// Stopped, over both protocols on both ports: every request waits, none is refused;
// the next start answers them all.
void expect_requests_wait_for_the_next_start(ServerProcess& server) {
  ASSERT_TRUE(server.stop().success()) << server.output();
  std::vector<std::pair<std::string, std::future<HttpResponse>>> waiting;
  for (const auto& url : {server.admin_url("/nothing-here"), server.stream_url("/nothing-here")})
    for (bool h2 : {false, true})
      waiting.emplace_back(url, std::async(std::launch::async, [url, h2] {
                             return http_request({.url = url, .timeout = 120s, .http2 = h2});
                           }));
  std::this_thread::sleep_for(1s);
  for (auto& [url, reply] : waiting)
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << url << " was answered with no server running";
  server.start();
  for (auto& [url, reply] : waiting) {
    auto r = reply.get();
    ASSERT_TRUE(r.ok()) << url << ": " << r.error << server.output();
    EXPECT_EQ(r.status, 404) << url;
  }
  EXPECT_FALSE(server.output().find("could not listen") != std::string::npos) << server.output();
}

std::vector<std::string> stored(std::initializer_list<std::uint16_t> ports) {
  std::vector<std::string> names;
  for (auto port : ports) names.push_back(fmt::format("listener-{}", port));
  return names;
}

// A socket unit's sockets together with the descriptor store: the server serves on
// the handed sockets and gives the store nothing, the manager holds them already.
TEST(InheritedListenersE2e, RequestsMadeWhileTheServerIsDownAreAnsweredByTheNextStart) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server(ServerOptions{.hold_ports = true, .store_ports = true});
  start_on_handed_sockets(server);
  if (HasFatalFailure()) return;
  // No certificates, so no HTTPS listener to take its socket.
  ASSERT_TRUE(server.wait_for_output(unused(server.ports().stream_ssl), 60s));
  expect_both_ports_answer(server);
  EXPECT_TRUE(server.stored_names().empty());

  expect_requests_wait_for_the_next_start(server);
  EXPECT_TRUE(server.stored_names().empty());
}

// The installed unit's set-up: the server binds its ports, gives them to the store,
// and takes them back at every start, so no restart refuses a request. Once the
// settings move the address or a port, the next start binds anew where they say and
// the store keeps only what is served.
TEST(InheritedListenersE2e, TheStoreKeepsThePortsThroughARestartAndFollowsTheSettings) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server(ServerOptions{.store_ports = true});
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_output(
      fmt::format("✓ HTTP Stream server successfully bound to port {}", server.ports().stream), 60s))
      << server.output();
  expect_both_ports_answer(server);
  EXPECT_EQ(server.stored_names(), stored({server.ports().admin, server.ports().stream}));

  expect_requests_wait_for_the_next_start(server);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(server.wait_for_output(handed_over("HTTP Stream server", server.ports().stream), 20s));
  EXPECT_TRUE(server.wait_for_output(handed_over("Admin server", server.ports().admin), 20s));
  EXPECT_EQ(server.stored_names(), stored({server.ports().admin, server.ports().stream}));

  // Open to every address: each kept socket (on 127.0.0.1) is given back and the
  // port bound anew on 0.0.0.0, answering on another loopback address too.
  ASSERT_TRUE(server.stop().success());
  auto settings = server.base_settings();
  settings["address"] = "0.0.0.0";
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_output(
      fmt::format("✓ HTTP Stream server successfully bound to port {}", server.ports().stream), 60s))
      << server.output();
  for (std::uint16_t port : {server.ports().admin, server.ports().stream}) {
    EXPECT_TRUE(server.wait_for_output(fmt::format("The service manager kept port {} on 127.0.0.1 from an earlier "
                                                   "run; the settings say 0.0.0.0: bound anew",
                                                   port),
                                       20s))
        << server.output();
    auto r = http_request({.url = fmt::format("http://127.0.0.2:{}/nothing-here", port)});
    ASSERT_TRUE(r.ok()) << port << ": " << r.error;
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(server.stored_names(), stored({server.ports().admin, server.ports().stream}));

  // The stream port moved: the old one is let go, not kept open for nobody.
  ASSERT_TRUE(server.stop().success());
  const std::uint16_t old_stream = server.ports().stream;
  auto ports = server.ports();
  ports.stream = ServerPorts::pick().stream;
  server.set_ports(ports);
  settings["stream_port"] = ports.stream;
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_output(unused(old_stream), 60s)) << server.output();
  ASSERT_TRUE(server.wait_for_output(
      fmt::format("✓ HTTP Stream server successfully bound to port {}", ports.stream), 60s))
      << server.output();
  expect_both_ports_answer(server);
  EXPECT_EQ(server.stored_names(), stored({ports.admin, ports.stream}));
  auto gone = http_request({.url = fmt::format("http://127.0.0.1:{}/nothing-here", old_stream), .timeout = 5s});
  EXPECT_FALSE(gone.ok()) << "the old stream port still takes connections";
  EXPECT_EQ(server.output().find("could not listen"), std::string::npos) << server.output();
}

TEST(InheritedListenersE2e, SocketsOfOtherPortsAreClosedAndItsOwnPortsBound) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server(ServerOptions{.hold_ports = true});
  start_on_handed_sockets(server);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server.stop().success());

  // The operator moved the ports; the manager still hands over the old ones.
  const ServerPorts old = server.ports();
  server.set_ports(ServerPorts::pick());
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_output(
      fmt::format("✓ HTTP Stream server successfully bound to port {}", server.ports().stream), 60s))
      << server.output();
  for (std::uint16_t port : {old.admin, old.stream, old.stream_ssl})
    EXPECT_TRUE(server.wait_for_output(unused(port), 20s)) << port << server.output();
  expect_both_ports_answer(server);
  EXPECT_EQ(server.output().find("listens on the socket of port"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace pelorin::test
