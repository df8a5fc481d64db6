// Two real servers in their own network namespaces, a third node configured but
// never started: manual assignments made through the admin routes send viewers
// of the master to the live node that runs the channel, and only to a live one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster_nodes.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStarted = 2;
constexpr std::size_t kConfigured = 3;
constexpr std::size_t kOutsider = 3;

struct TwoNodes : ClusterNodes {
  TwoNodes() : ClusterNodes(kConfigured + 1, kConfigured) {}

  HttpResponse admin(std::size_t host, std::string method, std::string_view path, std::string cookie,
                     std::optional<std::string> body = std::nullopt) const {
    HttpRequest req;
    req.method = std::move(method);
    req.url = url(host, ports().admin, path);
    req.headers = {{"Cookie", std::move(cookie)}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return send(host, std::move(req));
  }
  // A viewer outside the cluster's nodes asks the master's viewer port.
  HttpResponse view(std::string_view path_and_query) const {
    HttpRequest req;
    req.url = url(0, ports().stream, path_and_query);
    return send(kOutsider, std::move(req));
  }

  void start() {
    start_balanced(kStarted);
    for (std::size_t i = 0; i < kStarted; ++i)
      for (std::uint16_t port : {ports().admin, ports().stream}) ASSERT_NO_FATAL_FAILURE(expect_port(i, port));
  }
};

TEST(ClusterRoutesE2E, ViewersOfTheMasterAreSentToTheLiveNodeAChannelIsAssignedTo) {
  PELORIN_REQUIRE_NETNS();
  TwoNodes c;
  ASSERT_NO_FATAL_FAILURE(c.start());
  const ServerProcess& master = *c.servers[0];
  const std::string cookie = c.login(0);
  ASSERT_FALSE(cookie.empty());
  // The master polls a node's channels only once it sees the node as live.
  ASSERT_TRUE(master.wait_for_log("Received status of 0 channels from node node2", 20s));

  auto assigned = c.admin(0, "POST", "/api/cluster/assign", cookie, R"({"stream_name":"news","target_node":"node2"})");
  EXPECT_EQ(assigned.body, R"({"message":"Stream news assigned to node node2","status":"success"})");
  auto dead = c.admin(0, "POST", "/api/cluster/assign", cookie, R"({"stream_name":"sport","target_node":"node3"})");
  EXPECT_EQ(dead.body, R"({"message":"Stream sport assigned to node node3","status":"success"})");
  auto unknown = c.admin(0, "POST", "/api/cluster/assign", cookie, R"({"stream_name":"x","target_node":"node9"})");
  EXPECT_EQ(unknown.body, R"({"message":"Failed to assign stream: Target node not found","status":"error"})");

  const std::string node2 = c.url(1, c.ports().stream, "");
  auto playlist = c.view("/news/index.m3u8?token=secret-viewer-token&filter.tracks=v1");
  EXPECT_EQ(playlist.status, 302);
  EXPECT_EQ(playlist.header("location"), node2 + "/news/index.m3u8?token=secret-viewer-token&filter.tracks=v1");
  EXPECT_EQ(playlist.header("x-cluster-redirect"), "true");
  EXPECT_EQ(playlist.header("x-target-node"), "node2");
  EXPECT_EQ(playlist.header("x-cluster-mode"), "load_balancing");
  EXPECT_EQ(playlist.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(playlist.body, "Redirecting to node node2 (load_balancing)");
  EXPECT_TRUE(master.wait_for_log("Redirecting stream news from node1 to node2 (load_balancing)", 5s));
  EXPECT_EQ(master.log_text().find("secret-viewer-token"), std::string::npos);

  struct Asked {
    std::string path;
    std::string location;
  };
  for (const auto& [path, location] : std::vector<Asked>{
           {"/news/index.mpd", "/news/index.mpd"},
           {"/news/manifest.mpd?token=a%20b", "/news/manifest.mpd?token=a%20b"},
           {"/news/video.m3u8?start_time=1700000000", "/news/video.m3u8?start_time=1700000000"},
           {"/news/chunk_1.m4s", "/news/chunk_1.m4s"}}) {
    auto r = c.view(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("location"), node2 + location) << path;
  }

  // node3 is configured but never answered: its channel is served here, not sent away.
  EXPECT_NE(c.view("/sport/index.m3u8").status, 302);
  EXPECT_TRUE(master.wait_for_log("Primary node node3 of stream sport is not live, processing locally", 5s));

  // The other node shows the master's status; the master lists both rows.
  const std::string node_cookie = c.login(1);
  ASSERT_FALSE(node_cookie.empty());
  auto status = c.admin(1, "GET", "/api/cluster/status", node_cookie).json();
  EXPECT_EQ(status["current_node"], "node1");
  EXPECT_EQ(status["total_assignments"], 2);
  auto listed = c.admin(0, "GET", "/api/cluster/assignments", cookie).json();
  EXPECT_EQ(listed["total"], 2);
  auto internal = c.send(1, HttpRequest{.url = c.url(0, c.ports().admin, "/api/cluster/internal/assignments")});
  EXPECT_EQ(internal.json()["assignments"].size(), 2u);
  EXPECT_EQ(c.send(kOutsider, HttpRequest{.url = c.url(0, c.ports().admin, "/api/cluster/internal/assignments")})
                .status,
            403);

  // Unassigned: served here again.
  auto removed = c.admin(0, "DELETE", "/api/cluster/unassign/news", cookie);
  EXPECT_EQ(removed.body, R"({"message":"Stream news assignment removed","status":"success"})");
  EXPECT_NE(c.view("/news/index.m3u8").status, 302);

  // Neither channel exists on the master: validation drops the remaining row.
  auto validated = c.admin(0, "GET", "/api/cluster/validate", cookie).json();
  EXPECT_EQ(validated["total_issues"], 0);
  EXPECT_EQ(c.admin(0, "GET", "/api/cluster/assignments", cookie).json()["total"], 0);
}

}  // namespace
}  // namespace pelorin::test
