// Local reconciliation: which always-running channels this node runs.
#include <gtest/gtest.h>

#include "cluster/reconcile.hpp"
#include "harness/log_capture.hpp"
#include "harness/wait.hpp"
#include "placement_env.hpp"

namespace pelorin::cluster {
namespace {

// A pin settles the matter before mode or assignment is looked at. It matches by node id, by
// address, or by id plus cluster domain; "node1." with an empty domain must not match, although
// joining the two with a dot would give just that text.
TEST(BelongsHere, PinnedChannelsByNameAndOthersByModeAndAssignment) {
  config::Settings s;
  s.node_id = "node1";
  s.address = "10.0.0.1";
  s.cluster_enabled = true;
  AssignmentMap placed;
  placed["ours"].primary_node = "node1";
  placed["theirs"].primary_node = "node2";
  struct Case {
    std::string name;
    std::optional<std::string> cluster_node;
    std::string mode;
    bool master;
    std::string domain;
    bool here;
  };
  for (const auto& c : std::vector<Case>{
           {"any", "node1", "replication", false, "", true},
           {"any", "10.0.0.1", "load_balancing", false, "", true},
           {"any", "node1.example.org", "load_balancing", false, "example.org", true},
           {"any", "node1.", "load_balancing", false, "", false},
           {"ours", "node2", "replication", true, "", false},  // pinned elsewhere, in every mode
           {"ours", std::nullopt, "load_balancing", false, "", true},
           {"theirs", std::nullopt, "load_balancing", true, "", false},
           {"unplaced", std::nullopt, "load_balancing", true, "", true},  // only the master runs it
           {"unplaced", std::nullopt, "load_balancing", false, "", false},
           {"theirs", std::nullopt, "replication", false, "", true},
           {"theirs", std::nullopt, "LOAD_BALANCING", false, "", true},  // anything else is replication
       }) {
    s.cluster_mode = c.mode;
    s.cluster_enabled_master = c.master;
    s.cluster_domain = c.domain;
    config::StreamConfig channel;
    channel.name = c.name;
    channel.cluster_node = c.cluster_node;
    EXPECT_EQ(belongs_here(channel, s, placed), c.here)
        << c.name << " " << c.cluster_node.value_or("<none>") << " " << c.mode << " master=" << c.master;
  }
}

class ReconcileEnv : public PlacementEnv {};

TEST_F(ReconcileEnv, StartsWhatBelongsHereAndStopsWhatBelongsElsewhere) {
  auto mine = add_channel("mine");
  auto theirs = add_channel("theirs");
  auto lazy = add_channel("lazy", "on_request");
  auto off = add_channel("off", "always_active", false);
  // Sending false clears the stopped flag without launching a runner, which is enough for the
  // reconciler to regard the channel as running.
  for (const auto& h : {theirs, lazy, off}) h->stop_tx.send(false);  // running here
  put_assignment("mine", "node1", "node1");
  // lazy and off are placed on node2 as well, so that their status and is_active flag alone can
  // explain why the pass leaves them running.
  for (const char* name : {"theirs", "lazy", "off"}) put_assignment(name, "node2", "node2");

  // Clustering off: nothing is touched.
  set_settings([](config::Settings& s) { s.cluster_enabled = false; });
  rt_.block_on(reconcile_local_streams(state_, settings(), state_->stream_assignments));
  EXPECT_TRUE(mine->stopped());
  EXPECT_FALSE(theirs->stopped());

  set_settings([](config::Settings& s) { s.cluster_enabled = true; });
  // Capture begins after the pass with clustering off, and the counts below add up over the later
  // passes.
  test::CapturedLogs logs;
  rt_.block_on(reconcile_local_streams(state_, settings(), state_->stream_assignments));
  EXPECT_TRUE(logs.contains("Starting stream mine on node node1 (cluster_node=None)"));
  EXPECT_TRUE(logs.contains("Stopping stream theirs on node node1 (assigned to another node)"));
  EXPECT_TRUE(theirs->stopped());
  EXPECT_FALSE(lazy->stopped());
  EXPECT_FALSE(off->stopped());
  // The pass only launches the runner, which clears the stopped flag later on its own, hence the
  // wait. Stopping theirs shows at once and needs none.
  ASSERT_TRUE(test::eventually([&] { return !mine->stopped(); }, 10s)) << "the runner never took the channel";
  EXPECT_TRUE(mine->run->running());

  // Running where it belongs: a further pass leaves it alone and starts no second runner.
  const auto generation = mine->run->generation();
  rt_.block_on(reconcile_local_streams(state_, settings(), state_->stream_assignments));
  EXPECT_EQ(logs.count("Starting stream mine"), 1u);
  // A restart would change the generation, so an equal value proves that the same run is still
  // going.
  EXPECT_EQ(mine->run->generation(), generation);

  // Its assignment moves away: the next pass stops it.
  put_assignment("mine", "node2", "node1");
  rt_.block_on(reconcile_local_streams(state_, settings(), state_->stream_assignments));
  EXPECT_TRUE(mine->stopped());
  // The stop flag is set at once, but the runner needs time to wind down; waiting for idle proves
  // that it really ended.
  EXPECT_TRUE(rt_.block_on(mine->run->wait_idle(10s)));
}

TEST_F(ReconcileEnv, PinnedChannelShowsItsValueInTheStartLine) {
  // No assignment is stored for this channel: the pin equals this node's address, and that alone
  // makes the master start it.
  auto pinned = add_channel("pinned", "always_active", true, "10.0.0.1");
  test::CapturedLogs logs;
  rt_.block_on(reconcile_local_streams(state_, settings(), state_->stream_assignments));
  EXPECT_TRUE(logs.contains("Starting stream pinned on node node1 (cluster_node=Some(\"10.0.0.1\"))"));
  ASSERT_TRUE(test::eventually([&] { return !pinned->stopped(); }, 10s));
}

}  // namespace
}  // namespace pelorin::cluster
