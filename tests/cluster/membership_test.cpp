// A node and its master over a small HTTP stand-in for the master: the node takes
// the master's assignment table as its own and decides nothing itself while it has
// one; a refused heartbeat or discovery is a warning, never a delivery; one reading
// of cluster_node for placement and reconciliation; no purge without definitions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster/assignment.hpp"
#include "cluster/assignment_sync.hpp"
#include "cluster/discovery.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/reconcile.hpp"
#include "harness/fake_http.hpp"
#include "harness/log_capture.hpp"
#include "placement_env.hpp"

namespace pelorin::cluster {
namespace {

using nlohmann::json;

json assignment(const std::string& name, const std::string& primary, const std::string& home) {
  return {{"assigned_nodes", {primary}}, {"assignment_mode", "load_balancing"},
          {"created_at", "2026-01-01T00:00:00Z"}, {"home_node", home},
          {"primary_node", primary}, {"stream_name", name}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Channel -> primary/home, for comparing tables.
std::map<std::string, std::string> summary(const AssignmentMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [name, a] : m) out[name] = a.primary_node + "/" + a.home_node;
  return out;
}

class NodeOfMaster : public PlacementEnv {
 protected:
  NodeOfMaster() {
    set_settings([this](config::Settings& s) {
      s.cluster_enabled_master = false;
      s.node_id = "node2";
      s.address = "10.0.0.2";
      s.cluster_master_id = "node1";
      s.cluster_servers = {{"node1", "127.0.0.1", false}, {"node2", "10.0.0.2", true}, {"node3", "10.0.0.3", true}};
      s.admin_port = master_.port();
    });
  }
  std::shared_ptr<ClusterManager> node() {
    auto m = manager(false);
    m->node_id = "node2";
    return m;
  }
  test::FakeHttpServer master_;
};

TEST_F(NodeOfMaster, TheMastersTableAgesOnTheMonotonicClock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto m = node();
  EXPECT_FALSE(master_table_fresh(*m, *settings()));
  const auto before = duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  note_master_table(*m);
  const auto after = duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The stamp is the monotonic clock's reading, so a step of the wall clock moves no age.
  const auto at = m->master_table_at_ms->load();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_TRUE(master_table_fresh(*m, *settings()));
  const auto lifetime = duration_cast<milliseconds>(master_table_lifetime(*settings())).count();
  m->master_table_at_ms->store(at - lifetime + 5'000);
  EXPECT_TRUE(master_table_fresh(*m, *settings()));
  m->master_table_at_ms->store(after - lifetime - 1);
  EXPECT_FALSE(master_table_fresh(*m, *settings()));
}

TEST_F(NodeOfMaster, TheMastersTableReplacesTheNodesOwnAndHoldsWhileItIsFresh) {
  auto m = node();
  for (const char* name : {"ch1", "ch2", "ch3"}) add_channel(name);
  put_node(*m, "node1", true, 0s);
  put_node(*m, "node2", true, 0s);
  put_node(*m, "node3", true, 0s);
  // The node's own earlier decisions, one of a channel the master no longer places.
  put_assignment("ch1", "node2", "node2");
  put_assignment("old", "node2", "node2");
  master_.on("GET", "/api/cluster/internal/assignments",
             test::Reply::json(200, {{"assignments", {assignment("ch1", "node3", "node3"),
                                                     assignment("ch2", "node2", "node1")}},
                                     {"cluster_id", "c1"}, {"mode", "load_balancing"}, {"status", "ok"}}));
  EXPECT_FALSE(master_table_fresh(*m, *settings()));
  ASSERT_TRUE(rt_.block_on(sync_assignments_once(m, settings())));
  auto c = cache();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at("ch1").primary_node, "node3");  // a manual assignment on the master reaches the node
  EXPECT_EQ(c.at("ch2").primary_node, "node2");
  EXPECT_EQ(c.at("ch2").home_node, "node1");
  EXPECT_TRUE(master_table_fresh(*m, *settings()));

  // While the master's table is fresh the node's own rebalance and failover decide nothing.
  put_node(*m, "node3", false, 500s);
  ASSERT_TRUE(rt_.block_on(rebalance_streams(m)));
  EXPECT_EQ(summary(cache()), summary(c));

  // The node reconciles by the master's word: ch1 runs on node3, ch2 here, ch3 (unplaced) on the master.
  rt_.block_on(reconcile_local_streams(state_, settings(), state_->stream_assignments));
  EXPECT_TRUE(state_->streams->get("ch1").value()->stopped());
  EXPECT_FALSE(state_->streams->get("ch2").value()->stopped());
  EXPECT_TRUE(state_->streams->get("ch3").value()->stopped());

  // A refusal or an error reply keeps the table and says why.
  master_.on("GET", "/api/cluster/internal/assignments", test::Reply::text(403, "Access denied: IP not allowed"));
  auto refused = rt_.block_on(sync_assignments_once(m, settings()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused this node (403)"), std::string::npos) << refused.error();
  master_.on("GET", "/api/cluster/internal/assignments",
             test::Reply::json(200, {{"message", "not a cluster master"}, {"status", "error"}}));
  auto not_master = rt_.block_on(sync_assignments_once(m, settings()));
  ASSERT_FALSE(not_master);
  EXPECT_NE(not_master.error().find("not a cluster master"), std::string::npos) << not_master.error();
  EXPECT_EQ(summary(cache()), summary(c));
}

TEST_F(NodeOfMaster, ARefusedHeartbeatOrDiscoveryIsAWarningWithTheAddressAndNotADelivery) {
  auto m = node();
  master_.on("POST", "/api/cluster/internal/heartbeat", test::Reply::text(403, "Access denied: IP not allowed"));
  master_.on("GET", "/api/cluster/internal/node-info", test::Reply::text(403, "Access denied: IP not allowed"));
  test::CapturedLogs logs;
  ASSERT_TRUE(rt_.block_on(send_heartbeat(m, settings())));
  rt_.block_on(discover_peers(m, settings()));
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.level != spdlog::level::warn) continue;
    if (line.text.find("refused the heartbeat of node node2 (address 10.0.0.2)") != std::string::npos) ++warnings;
    if (line.text.find("node node1 at 127.0.0.1 refused this node (address 10.0.0.2)") != std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << ::testing::PrintToString(logs.texts());
  EXPECT_FALSE(logs.contains("Heartbeat sent")) << "a refused heartbeat was counted as sent";
  EXPECT_EQ(master_.requests_to("/api/cluster/internal/heartbeat").size(), 1u);
}

// cluster_node with white space around it: the placement and the reconciliation
// read it alike, so the channel runs on exactly one node in either mode.
TEST(ClusterNodeReading, PlacementAndReconciliationAgreeOnATrimmedClusterNode) {
  config::Settings s;
  s.cluster_enabled = true;
  s.cluster_domain = "example.org";
  s.cluster_servers = {{"node1", "10.0.0.1", false}, {"node2", "10.0.0.2", true}, {"node3", "10.0.0.3", true}};
  const std::vector<std::string> all = {"node1", "node2", "node3"};
  for (const std::string value : {" node2", "node2 ", "\tnode2\n", " 10.0.0.2 ", " node2.example.org "}) {
    for (const std::string mode : {"load_balancing", "replication"}) {
      s.cluster_mode = mode;
      AssignmentMap placed;
      if (mode == "load_balancing") {
        auto plan = plan_load_balancing({{"ch", value}}, s, all, {}, std::chrono::system_clock::now());
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].primary_node, "node2") << "[" << value << "]";
        placed["ch"] = plan[0];
      }
      config::StreamConfig channel;
      channel.name = "ch";
      channel.cluster_node = value;
      std::vector<std::string> runs_on;
      for (std::size_t i = 0; i < all.size(); ++i) {
        s.node_id = all[i];
        s.address = "10.0.0." + std::to_string(i + 1);
        s.cluster_enabled_master = i == 0;
        if (belongs_here(channel, s, placed)) runs_on.push_back(all[i]);
      }
      EXPECT_EQ(runs_on, std::vector<std::string>{"node2"}) << "[" << value << "] " << mode;
    }
  }
}

class PurgeEnv : public PlacementEnv {};

// A master whose definitions did not load (no channels.json) keeps every stored
// assignment: the registered channels are not the definitions then.
TEST_F(PurgeEnv, NoAssignmentIsPurgedWhenTheDefinitionsDidNotLoad) {
  auto m = manager(true);
  m->definitions_loaded = false;
  put_node(*m, "node1", true, 0s);
  put_assignment("kept", "node2", "node2");
  db::StreamAssignment row;
  row.stream_name = "kept";
  row.primary_node = "node2";
  row.home_node = "node2";
  row.assigned_nodes = {"node2"};
  row.assignment_mode = "load_balancing";
  ASSERT_TRUE(rt_.block_on(db::upsert_stream_assignment(db_->pool, row)));
  test::CapturedLogs logs;
  ASSERT_TRUE(rt_.block_on(rebalance_streams(m)));
  EXPECT_FALSE(logs.contains("Purging"));
  EXPECT_TRUE(cache().contains("kept"));
  EXPECT_EQ(reader().count("stream_assignments", "stream_name = 'kept'"), 1);
}

}  // namespace
}  // namespace pelorin::cluster
