// Three real servers, each in its own network namespace with one address, on the
// same admin port, plus an outsider host: heartbeats, discovery, the internal
// routes' peer check, node liveness and the administrator's cluster routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster_nodes.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNodes = 3;
constexpr std::size_t kOutsider = 3;

struct Cluster : ClusterNodes {
  Cluster() : ClusterNodes(kNodes + 1, kNodes) {}

  std::uint16_t admin_port() const { return ports().admin; }
  std::string url(std::size_t host, std::string_view path) const { return ClusterNodes::url(host, admin_port(), path); }
  HttpResponse get(std::size_t from, std::size_t to, std::string_view path, Headers headers = {}) const {
    HttpRequest req;
    req.url = url(to, path);
    req.headers = std::move(headers);
    return send(from, std::move(req));
  }
  HttpResponse post(std::size_t from, std::size_t to, std::string_view path, std::string body,
                    Headers headers = {{"Content-Type", "application/json"}}) const {
    HttpRequest req;
    req.method = "POST";
    req.url = url(to, path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    return send(from, std::move(req));
  }

  void start() {
    start_balanced(kNodes);
    for (std::size_t i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(expect_port(i, admin_port()));
  }
};

std::optional<std::string> node_row(const ServerProcess& server, const std::string& id, const std::string& column) {
  SqliteReader db(server.db_path());
  return db.scalar("SELECT " + column + " FROM cluster_nodes WHERE id = ?1", {id});
}

TEST(ClusterE2E, HeartbeatsDiscoveryPeerCheckLivenessAndAdminRoutes) {
  PELORIN_REQUIRE_NETNS();
  Cluster c;
  ASSERT_NO_FATAL_FAILURE(c.start());
  const ServerProcess& master = *c.servers[0];

  // Heartbeats of both other nodes reach the master and fill cluster_nodes.
  for (std::size_t i = 1; i < kNodes; ++i) {
    EXPECT_TRUE(eventually([&] { return node_row(master, c.node_id(i), "is_active") == "1"; }, 20s))
        << c.node_id(i) << " never reported to the master";
    EXPECT_EQ(node_row(master, c.node_id(i), "address"), c.net.address(i));
  }
  EXPECT_TRUE(master.wait_for_log("Starting cluster manager for node node1 in cluster c1"));

  // Discovery: the master polls a node's channels only once discovery found it live.
  EXPECT_TRUE(master.wait_for_log("Received status of 0 channels from node node2", 20s));
  EXPECT_TRUE(c.servers[1]->wait_for_log("Received status of 0 channels from node node1", 20s));

  // node3 must be live in the master's own view before it goes: a check at start-up can
  // mark a peer not yet discovered inactive, and only its next heartbeat sets it back.
  EXPECT_TRUE(master.wait_for_log("Received status of 0 channels from node node3", 20s));
  EXPECT_TRUE(eventually([&] { return node_row(master, "node3", "is_active") == "1"; }, 40s));

  // A node goes away without a word; the liveness check notices after the timeout.
  const auto killed_at = std::chrono::steady_clock::now();
  c.servers[2]->signal(SIGKILL);

  // The internal routes answer cluster nodes only, whatever the route.
  for (std::string path : {"/api/cluster/internal/node-info", "/api/cluster/internal/channels",
                           "/api/cluster/internal/channels-status", "/api/cluster/internal/status"}) {
    auto refused = c.get(kOutsider, 0, path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, R"({"message":"Access denied: IP not allowed"})") << path;
    EXPECT_EQ(c.get(1, 0, path).status, 200) << path;
  }
  auto info = c.get(1, 0, "/api/cluster/internal/node-info").json();
  EXPECT_EQ(info["node_id"], "node1");
  EXPECT_EQ(info["is_master"], true);
  auto channels = c.get(1, 0, "/api/cluster/internal/channels").json();
  EXPECT_EQ(channels["status"], "ok");
  EXPECT_EQ(channels["channels_json"], "[]");
  EXPECT_EQ(channels["sha256"], "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(c.get(0, 1, "/api/cluster/internal/channels").body,
            R"({"message":"not a cluster master","status":"error"})");

  // Heartbeats: an outsider is refused before its body counts, a node cannot report
  // for another, and bodies that do not read as a heartbeat get the reader's words.
  const std::string good =
      R"({"node_id":"node2","address":"10.77.0.2","port":1,"is_master":false,"load_cpu":1,"load_memory":2,)"
      R"("load_disk":0,"active_streams":0,"active_clients":0})";
  EXPECT_EQ(c.post(kOutsider, 0, "/api/cluster/internal/heartbeat", "not json").status, 403);
  auto impostor = c.post(1, 0, "/api/cluster/internal/heartbeat",
                         std::string(good).replace(good.find("node2"), 5, "node3"));
  EXPECT_EQ(impostor.status, 403);
  auto accepted = c.post(1, 0, "/api/cluster/internal/heartbeat", good);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.json()["status"], "ok");
  struct BadBody {
    std::string body;
    std::string details;
  };
  for (const auto& [body, details] : std::vector<BadBody>{
           {"{}", "missing field `node_id` at line 1 column 2"},
           {"[]", "invalid length 0, expected struct ClusterHeartbeatIn with 9 elements at line 1 column 2"},
           {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
           {R"({"load_cpu":null})", "invalid type: null, expected f32 at line 1 column 16"},
       }) {
    auto r = c.post(1, 0, "/api/cluster/internal/heartbeat", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, nlohmann::json({{"details", "Request body deserialize error: " + details},
                                      {"message", "Invalid JSON body"}})
                          .dump())
        << body;
  }
  auto oversized = c.post(1, 0, "/api/cluster/internal/heartbeat", std::string(64 * 1024, ' ') + good);
  EXPECT_EQ(oversized.status, 413);

  // The administrator's health and log routes.
  const std::string cookie = c.login(0);
  ASSERT_FALSE(cookie.empty());
  auto own = c.get(0, 0, "/api/cluster/health/node1", {{"Cookie", cookie}}).json();
  EXPECT_EQ(own["healthy"], true);
  EXPECT_FALSE(own.contains("error"));
  auto unknown = c.get(0, 0, "/api/cluster/health/nodeX", {{"Cookie", cookie}}).json();
  EXPECT_EQ(unknown["healthy"], false);
  EXPECT_EQ(unknown["error"], "Health check failed: Node not found");
  EXPECT_EQ(c.get(0, 0, "/api/cluster/health/node1").status, 302);

  // node3 is gone: no longer live after 120 whole seconds, marked at the first check beyond.
  const auto wait_left = 125s - (std::chrono::steady_clock::now() - killed_at);
  EXPECT_TRUE(eventually([&] { return node_row(master, "node3", "is_active") == "0"; }, wait_left + 20s));
  EXPECT_TRUE(master.wait_for_log("Node node3 appears to be down", 5s));
  EXPECT_EQ(node_row(master, "node2", "is_active"), "1");

  auto logs = c.post(0, 0, "/api/cluster/logs", "{}", {{"Content-Type", "application/json"}, {"Cookie", cookie}});
  ASSERT_EQ(logs.status, 200);
  auto listed = logs.json();
  EXPECT_EQ(listed["hours"], 24);
  EXPECT_EQ(listed["cluster_id"], "c1");
  bool timeout_event = false, registered = false;
  for (const auto& e : listed["logs"]) {
    if (e["event_type"] == "node_timeout" && e["node_id"] == "node3") {
      timeout_event = true;
      EXPECT_EQ(e["message"], "Node node3 marked as inactive due to timeout");
      EXPECT_EQ(e["details"], nlohmann::json({{"timeout_seconds", 120}}));
    }
    if (e["event_type"] == "node_register" && e["node_id"] == "node1") registered = true;
  }
  EXPECT_TRUE(timeout_event);
  EXPECT_TRUE(registered);
}

}  // namespace
}  // namespace pelorin::test
