/*
 * Exercises a simulated network from both sides: a fake HTTP server created in one namespace is
 * fetched from another, by the in-process client and by curl, then cut off by taking its link down
 * and reached again once the link is back. A second test starts a process inside a namespace and
 * judges from its output which address and mounted folder it sees.
 */
#include <gtest/gtest.h>

#include "harness/fake_http.hpp"
#include "harness/http_client.hpp"
#include "harness/netns.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test {
namespace {

TEST(TestNetwork, HostsReachEachOtherOnlyInsideTheirNamespaces) {
  PELORIN_REQUIRE_NETNS();
  TestNetwork net(2);
  // A socket stays in the network namespace it was created in, so the server is constructed inside
  // host 0's and can afterwards be used from the test's own.
  auto api = run_in_netns(net.ns(0), [&] { return std::make_unique<FakeHttpServer>(net.address(0), 8080); });
  api->on("GET", "/ping", Reply::text(200, "pong"));
  const auto url = api->url("/ping");
  EXPECT_EQ(url, "http://10.77.0.1:8080/ping");

  auto from_peer = run_in_netns(net.ns(1), [&] { return http_get(url, 5s); });
  EXPECT_EQ(from_peer.status, 200) << from_peer.error;
  EXPECT_EQ(from_peer.body, "pong");
  ASSERT_EQ(api->requests().size(), 1u);
  EXPECT_EQ(api->requests()[0].peer, net.address(1));

  // The same through a program run inside the namespace.
  auto curl = net.exec(1, {"curl", "-s", "--noproxy", "*", "-m", "5", url});
  EXPECT_EQ(curl.out, "pong");

  net.set_link(0, false);
  auto cut = run_in_netns(net.ns(1), [&] { return http_get(url, 1s); });
  EXPECT_EQ(cut.status, 0);
  net.set_link(0, true);
  // Connectivity may take a moment to return, so this polls; the 1 s limit per request leaves room
  // for several attempts within the 10 s.
  EXPECT_TRUE(eventually([&] { return run_in_netns(net.ns(1), [&] { return http_get(url, 1s); }).status == 200; },
                         10s));
}

TEST(TestNetwork, ServerProcessRunsInsideAHost) {
  PELORIN_REQUIRE_NETNS();
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  TestNetwork net(1);
  ServerProcess server({.binary = "/bin/sh",
                        .args = {"-c", "ip -brief -4 addr show dev eth0; test -d /etc/pelorin && echo mounted"},
                        .netns = net.ns(0)});
  server.start();
  auto st = server.wait(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << server.output();
  EXPECT_NE(server.out().find(net.address(0) + "/24"), std::string::npos) << server.out();
  EXPECT_NE(server.out().find("mounted"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::test
