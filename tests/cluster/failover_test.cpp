// Failover of load-balanced channels whose primary node is no longer live.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cluster/failover.hpp"
#include "harness/log_capture.hpp"
#include "placement_env.hpp"

namespace pelorin::cluster {
namespace {

// Covers the move of streams off a dead primary: first the bare choice of a target by load, then
// whole check_failover passes on a master and on another node. The loaded helper gives a node just
// an id and the figures its cost is built from. The later tests seed node entries and assignments,
// run the pass, then read back the cache, the tables and the captured log lines.
db::ClusterNode loaded(std::string id, float cpu, float memory, std::uint32_t streams) {
  db::ClusterNode n;
  n.id = std::move(id);
  n.load_cpu = cpu;
  n.load_memory = memory;
  n.active_streams = streams;
  return n;
}

TEST(FailoverTarget, LowestCostWinsTiesKeepTheEarlierAndNotANumberNeverMoves) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<db::ClusterNode> live;
    std::size_t target;
  };
  // The figures fit a cost of cpu + memory + 10 per stream: 10 + 20 + 10 = 40 and 5 + 5 + 30 = 40,
  // a tie that index 0 keeps. A choice replaced only by a strictly lower cost explains the last
  // two cases, because comparisons with NaN are false: NaN cannot displace A, yet a NaN in first
  // place is not displaced by 0.
  for (const auto& [live, target] : std::vector<Case>{
           {{loaded("A", 10, 20, 1), loaded("B", 5, 5, 3)}, 0},              // 40 and 40
           {{loaded("A", 30, 20, 0), loaded("B", 20, 20, 0)}, 1},            // 50 and 40
           {{loaded("A", 1, 1, 0)}, 0},
           {{loaded("A", 50, 0, 0), loaded("B", nan, 0, 0), loaded("C", 1, 0, 0)}, 2},
           {{loaded("A", nan, 0, 0), loaded("B", 0, 0, 0)}, 0},
       })
    EXPECT_EQ(failover_target(live), target) << live.size() << " nodes, first " << live[0].id;
  EXPECT_EQ(load_cost(loaded("A", 10, 20, 1)), 40.0f);
}

class FailoverEnv : public PlacementEnv {};

TEST_F(FailoverEnv, DeadPrimariesMoveToTheCheapestLiveNodeWithTheirEvent) {
  auto m = manager(true);
  put_node(*m, "node1", true, 0s, 30, 20, 0);   // cost 50
  put_node(*m, "node2", true, 1s, 20, 20, 0);   // cost 40
  put_node(*m, "node3", true, 125s, 0, 0, 0);   // dead, however cheap
  put_assignment("first", "node3", "node3");
  put_assignment("second", "node3", "");
  put_assignment("kept", "node1", "node3");     // primary live, home dead: untouched
  // Of the three assigned nodes only node1 is live, hence the 1/3 in the log. A replicated stream
  // is reported, not moved, and keeps its full list.
  put_assignment("copies", "node1", "node1", "replication", {"node1", "node3", "node4"});

  test::CapturedLogs logs;
  ASSERT_TRUE(rt_.block_on(check_failover(m)));
  EXPECT_TRUE(logs.contains("Initiating failover for 2 streams"));
  EXPECT_TRUE(logs.contains("Stream first failed over to node node2"));
  EXPECT_TRUE(logs.contains("Stream copies has 1/3 nodes active"));
  auto c = cache();
  for (const char* name : {"first", "second"}) {
    EXPECT_EQ(c.at(name).primary_node, "node2") << name;
    EXPECT_EQ(c.at(name).assigned_nodes, std::vector<std::string>{"node2"}) << name;
    EXPECT_EQ(c.at(name).home_node, "node3") << name;  // an empty home takes the old primary
    EXPECT_EQ(c.at(name).assignment_mode, "load_balancing");
  }
  EXPECT_EQ(c.at("kept").primary_node, "node1");
  EXPECT_EQ(c.at("copies").assigned_nodes.size(), 3u);

  // Ordering by id gives the rows in the order they were written, so rows[0] belongs to the stream
  // moved first.
  auto rows = reader().query(
      "SELECT node_id, message, details FROM cluster_logs WHERE event_type = 'stream_failover' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["node_id"], "node2");
  EXPECT_EQ(rows[0]["message"], "Stream first failed over to node node2");
  // Compared as one string, so key order and spacing count too.
  EXPECT_EQ(rows[0]["details"], R"({"new_node":"node2","reason":"node_failure","stream":"first"})");
  EXPECT_EQ(reader().scalar("SELECT primary_node FROM stream_assignments WHERE stream_name = 'second'"), "node2");

  // Nothing left to move: the next check is quiet.
  ASSERT_TRUE(rt_.block_on(check_failover(m)));
  // The capture spans both passes, so a second announcement would raise this count to 2.
  EXPECT_EQ(logs.count("Initiating failover"), 1u);
}

TEST_F(FailoverEnv, OtherNodesChangeOnlyTheirCacheAndTheRecordTakesTheConfiguredMode) {
  auto m = manager(false, "replication");
  put_node(*m, "node1", false, 500s);  // this node counts as live whatever its entry says
  // No entry is put in for node2, so a primary missing from the node table is treated as dead.
  put_assignment("old", "node2", "node2");
  test::CapturedLogs logs;
  ASSERT_TRUE(rt_.block_on(check_failover(m)));
  auto moved = cache().at("old");
  EXPECT_EQ(moved.primary_node, "node1");
  EXPECT_EQ(moved.assignment_mode, "replication");
  EXPECT_EQ(moved.assigned_nodes, std::vector<std::string>{"node1"});
  EXPECT_TRUE(logs.contains("Stream old failed over to node node1"));
  // Zero rows also shows that put_assignment fills just the cache, so the row read in the master
  // test was written by the failover itself.
  EXPECT_EQ(reader().count("stream_assignments"), 0);
  EXPECT_EQ(reader().count("cluster_logs"), 0);

  // Called directly with an empty list, because check_failover counts this node as live and would
  // have a candidate. The result is an error, not a move.
  auto none = rt_.block_on(failover_stream(m, "old", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active nodes available for failover");
}

}  // namespace
}  // namespace pelorin::cluster
