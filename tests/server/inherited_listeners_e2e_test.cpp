// The real binary given its listening sockets by a stand-in service manager (the test
// holds them and passes them at each start): requests made while it is down are
// answered by the next start, and sockets it has no listener for are closed, said.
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

TEST(InheritedListenersE2e, RequestsMadeWhileTheServerIsDownAreAnsweredByTheNextStart) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server(ServerOptions{.hold_ports = true});
  start_on_handed_sockets(server);
  if (HasFatalFailure()) return;
  // No certificates, so no HTTPS listener to take its socket.
  ASSERT_TRUE(server.wait_for_output(unused(server.ports().stream_ssl), 60s));
  expect_both_ports_answer(server);

  // Down, over both protocols on both ports: every request waits, none is refused.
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
