// Placing channels on nodes: the rendezvous rule, the home of a channel, the
// load-balancing plan, and whole rebalance runs against a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster/assignment.hpp"
#include "cluster/digest.hpp"
#include "harness/log_capture.hpp"
#include "placement_env.hpp"

namespace pelorin::cluster {
namespace {

std::uint64_t expected_score(const std::string& bytes) {
  return std::stoull(sha256_hex(bytes).substr(0, 16), nullptr, 16);
}

TEST(Rendezvous, ScoreIsTheDigestPrefixAndTheChoiceIsStable) {
  EXPECT_EQ(rendezvous_score("a", "b"), expected_score("a:b"));
  EXPECT_EQ(rendezvous_score("b", "a"), expected_score("b:a"));
  EXPECT_NE(rendezvous_score("a", "b"), rendezvous_score("b", "a"));
  EXPECT_EQ(rendezvous_score("ch", "n:x"), expected_score("ch:n:x"));

  RendezvousHasher hasher;  // one context for many scores gives the one-shot results
  const std::vector<std::string> nodes = {"node1", "node2", "node3", "node4", "node5"};
  for (int i = 0; i < 200; ++i) {
    const std::string channel = "channel" + std::to_string(i);
    const std::string& winner = hasher.choose(channel, nodes);
    std::string best;
    std::uint64_t best_score = 0;
    for (const auto& n : nodes)
      if (rendezvous_score(channel, n) >= best_score) best = n, best_score = rendezvous_score(channel, n);
    ASSERT_EQ(winner, best) << channel;
    // Removing a loser changes nothing; adding a node moves the channel only to that node.
    std::vector<std::string> fewer;
    for (const auto& n : nodes)
      if (n == winner || n != nodes[(i + 1) % nodes.size()]) fewer.push_back(n);
    EXPECT_EQ(hasher.choose(channel, fewer), winner);
    std::vector<std::string> more = nodes;
    more.push_back("node6");
    const std::string& after = hasher.choose(channel, more);
    EXPECT_TRUE(after == winner || after == "node6");
  }
}

TEST(Rendezvous, EqualScoresGoToTheLaterCandidate) {
  RendezvousHasher hasher;
  const std::vector<std::string> twice = {"n", "n"};
  EXPECT_EQ(&hasher.choose("x", twice), &twice[1]);
}

TEST(ConfiguredHome, ChannelNamesAServerByIdAddressOrDomainName) {
  config::Settings s;
  s.node_id = "self";
  s.cluster_servers = {{"node1", "10.0.0.1", false}, {"node2", "10.0.0.2", true}};
  struct Case {
    std::optional<std::string> cluster_node;
    std::string domain;
    std::optional<std::string> home;
  };
  for (const auto& [node, domain, home] : std::vector<Case>{
           {std::nullopt, "", std::nullopt},
           {" \t", "", std::nullopt},
           {"  node2 ", "", "node2"},
           {"10.0.0.2", "", "node2"},
           {"node2.example.org", "example.org", "node2"},
           {"node2.", "", std::nullopt},          // an empty domain makes no domain name
           {"node2.example.org", "  ", std::nullopt},
           {"NODE2", "", std::nullopt},           // case-sensitive
           {"self", "", "self"},                  // this node, though not a configured server
           {"elsewhere", "", std::nullopt},
       }) {
    s.cluster_domain = domain;
    EXPECT_EQ(configured_home(node, s), home) << node.value_or("<none>") << " / " << domain;
  }
}

db::StreamAssignment stored(std::string name, std::string primary, std::string home) {
  db::StreamAssignment a;
  a.stream_name = std::move(name);
  a.primary_node = std::move(primary);
  a.home_node = std::move(home);
  a.assigned_nodes = {a.primary_node};
  a.assignment_mode = "load_balancing";
  return a;
}

TEST(LoadBalancingPlan, HomeIsStickyAndThePrimaryFollowsLiveness) {
  config::Settings s;
  s.node_id = "node1";
  s.cluster_servers = {{"node1", "a1", false}, {"node2", "a2", true}, {"node3", "a3", true}};
  const std::vector<std::string> all = {"node1", "node2", "node3"};
  const auto now = std::chrono::system_clock::now();
  RendezvousHasher hasher;

  // Fresh channels go to the rendezvous winner over the configured servers.
  std::vector<ChannelToPlace> channels;
  for (int i = 0; i < 30; ++i) channels.push_back({"ch" + std::to_string(i), std::nullopt});
  auto first = plan_load_balancing(channels, s, all, {}, now);
  ASSERT_EQ(first.size(), channels.size());
  AssignmentMap cache;
  for (const auto& a : first) {
    EXPECT_EQ(a.primary_node, hasher.choose(a.stream_name, all));
    EXPECT_EQ(a.home_node, a.primary_node);
    EXPECT_EQ(a.assigned_nodes, std::vector<std::string>{a.primary_node});
    EXPECT_EQ(a.assignment_mode, "load_balancing");
    cache[a.stream_name] = a;
  }
  // A steady cluster changes nothing.
  EXPECT_TRUE(plan_load_balancing(channels, s, all, cache, now).empty());

  // node2 dies: its channels move to the winner among the live nodes and keep their home.
  const std::vector<std::string> without2 = {"node1", "node3"};
  auto moved = plan_load_balancing(channels, s, without2, cache, now);
  std::size_t homed_on_2 = 0;
  for (const auto& a : first) homed_on_2 += a.home_node == "node2";
  ASSERT_EQ(moved.size(), homed_on_2);
  for (const auto& a : moved) {
    EXPECT_EQ(a.home_node, "node2");
    EXPECT_EQ(a.primary_node, hasher.choose(a.stream_name, without2));
    cache[a.stream_name] = a;
  }
  // A channel already moved off its dead home (by the failover, to a live node other
  // than the winner) stays where it runs: no second move.
  for (const auto& a : moved) {
    AssignmentMap failed_over = cache;
    const std::string elsewhere = a.primary_node == "node1" ? "node3" : "node1";
    failed_over[a.stream_name].primary_node = elsewhere;
    failed_over[a.stream_name].assigned_nodes = {elsewhere};
    auto again = plan_load_balancing({{a.stream_name, std::nullopt}}, s, without2, failed_over, now);
    EXPECT_TRUE(again.empty()) << a.stream_name << " moved again from " << elsewhere;
  }
  // node2 is back: every moved channel returns to it.
  auto back = plan_load_balancing(channels, s, all, cache, now);
  ASSERT_EQ(back.size(), homed_on_2);
  for (const auto& a : back) EXPECT_EQ(a.primary_node, "node2");
}

TEST(LoadBalancingPlan, PinnedStoredAndHashedHomes) {
  config::Settings s;
  s.node_id = "node1";
  s.cluster_servers = {{"node2", "a2", true}, {"node3", "a3", true}};  // the master not listed
  const std::vector<std::string> live = {"node1", "node2", "node3"};
  const auto now = std::chrono::system_clock::now();
  AssignmentMap cache;
  cache["stored"] = stored("stored", "node3", "node2");
  cache["no_home"] = stored("no_home", "node3", " ");
  cache["blank"] = stored("blank", "", "");
  auto plan = plan_load_balancing({{"pinned", " 10.0.0.9 "}, {"self", "node1"}, {"stored", std::nullopt},
                                   {"no_home", std::nullopt}, {"blank", std::nullopt}, {"other", "a3"}},
                                  s, live, cache, now);
  std::map<std::string, db::StreamAssignment> by;
  for (auto& a : plan) by[a.stream_name] = a;
  // A cluster_node that names nothing, and a blank stored record, fall back to hashing
  // over the configured servers only: the unlisted master is never the target.
  for (const char* name : {"pinned", "blank"}) {
    ASSERT_TRUE(by.contains(name));
    EXPECT_NE(by[name].home_node, "node1") << name;
  }
  EXPECT_EQ(by["self"].home_node, "node1");
  EXPECT_EQ(by["self"].primary_node, "node1");
  EXPECT_EQ(by["stored"].primary_node, "node2");  // back to its stored home
  EXPECT_EQ(by["no_home"].home_node, "node3");    // a blank stored home: the primary is the home
  EXPECT_EQ(by["no_home"].primary_node, "node3");
  EXPECT_EQ(by["other"].primary_node, "node3");

  // Without configured servers the live nodes are the candidates.
  s.cluster_servers.clear();
  auto from_live = plan_load_balancing({{"x", std::nullopt}}, s, {"node1"}, {}, now);
  ASSERT_EQ(from_live.size(), 1u);
  EXPECT_EQ(from_live[0].primary_node, "node1");
}

class RebalanceEnv : public PlacementEnv {};

TEST_F(RebalanceEnv, MasterRecordsChangedDecisionsOnceAndPurgesStaleOnes) {
  auto m = manager(true);
  put_node(*m, "node1", true, 0s);
  put_node(*m, "node2", true, 1s);
  put_node(*m, "node3", true, 1s);
  for (int i = 0; i < 6; ++i) add_channel("ch" + std::to_string(i));
  add_channel("off", "always_active", false);
  add_channel("pinned", "on_request", true, "node3");
  put_assignment("gone", "node2", "node2");
  put_assignment("off", "node2", "node2");
  rt_.block_on(db::upsert_stream_assignment(db_->pool, stored("gone", "node2", "node2")));

  test::CapturedLogs logs;
  ASSERT_TRUE(rt_.block_on(rebalance_streams(m)));
  EXPECT_TRUE(logs.contains("Purging 1 stale stream assignments (streams missing locally)"));
  EXPECT_TRUE(logs.contains("Rebalancing 7 streams across 3 nodes (mode: load_balancing)"));
  EXPECT_TRUE(logs.contains("Updated 7 stream assignments in load_balancing mode"));
  auto c = cache();
  EXPECT_FALSE(c.contains("gone"));
  EXPECT_EQ(c.at("off").primary_node, "node2");  // registered but off: neither placed nor purged
  EXPECT_EQ(c.at("pinned").primary_node, "node3");
  RendezvousHasher hasher;
  const std::vector<std::string> all = {"node1", "node2", "node3"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "ch" + std::to_string(i);
    EXPECT_EQ(c.at(name).primary_node, hasher.choose(name, all));
  }
  auto r = reader();
  EXPECT_EQ(r.count("stream_assignments", "stream_name = 'gone'"), 0);
  EXPECT_EQ(r.count("stream_assignments"), 7);
  auto event = r.query("SELECT node_id, message, details FROM cluster_logs WHERE event_type = 'stream_assign' AND "
                       "message LIKE 'Stream pinned %'");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0]["node_id"], "node3");
  EXPECT_EQ(event[0]["message"], "Stream pinned assigned to node node3 (home=node3) (load_balancing)");
  EXPECT_EQ(event[0]["details"], R"({"home":"node3","mode":"load_balancing","node":"node3","stream":"pinned"})");

  // A second run finds nothing to change and writes nothing.
  ASSERT_TRUE(rt_.block_on(rebalance_streams(m)));
  EXPECT_EQ(r.count("cluster_logs", "event_type = 'stream_assign'"), 7);
  EXPECT_EQ(logs.count("stream assignments in load_balancing mode"), 1u);
}

TEST_F(RebalanceEnv, OtherNodesKeepTheirCacheOnlyAndReplicationListsEveryLiveNode) {
  auto m = manager(false, "replication");
  put_node(*m, "node1", true, 0s);
  put_node(*m, "node2", true, 1s);
  put_node(*m, "node3", false, 1s);   // marked inactive
  put_node(*m, "node4", true, 120s);  // heard from too long ago
  add_channel("alpha");
  put_assignment("gone", "node2", "node2");
  ASSERT_TRUE(rt_.block_on(rebalance_streams(m)));
  auto c = cache();
  EXPECT_FALSE(c.contains("gone"));
  EXPECT_EQ(c.at("alpha").assigned_nodes, (std::vector<std::string>{"node1", "node2"}));
  EXPECT_EQ(c.at("alpha").primary_node, "node1");
  EXPECT_EQ(c.at("alpha").home_node, "node1");
  EXPECT_EQ(c.at("alpha").assignment_mode, "replication");
  EXPECT_EQ(reader().count("stream_assignments"), 0);
  EXPECT_EQ(reader().count("cluster_logs"), 0);

  // On the master the same decision is stored with its event; the same nodes in
  // another order count as a change.
  auto master = manager(true, "replication");
  master->known_nodes = m->known_nodes;
  put_assignment("alpha", "node2", "node2", "replication", {"node2", "node1"});
  ASSERT_TRUE(rt_.block_on(rebalance_streams(master)));
  auto event = reader().query("SELECT node_id, message, details FROM cluster_logs WHERE event_type = "
                              "'stream_replicate'");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0]["node_id"], "master");
  EXPECT_EQ(event[0]["message"], "Stream alpha replicated to 2 nodes");
  EXPECT_EQ(event[0]["details"], R"({"mode":"replication","nodes":["node1","node2"],"stream":"alpha"})");
  EXPECT_EQ(reader().scalar("SELECT assigned_nodes FROM stream_assignments"), R"(["node1","node2"])");

  test::CapturedLogs logs;
  auto odd = manager(true, "Load_Balancing");
  odd->known_nodes = m->known_nodes;
  ASSERT_TRUE(rt_.block_on(rebalance_streams(odd)));
  EXPECT_TRUE(logs.contains("Unknown cluster mode: Load_Balancing"));
}

TEST_F(RebalanceEnv, ADeadPrimaryIsFailedOverWithItsEventBeforeTheRebalanceMovesIt) {
  auto m = manager(true);
  put_node(*m, "node1", true, 0s, 50, 50, 0);
  put_node(*m, "node2", true, 1s, 0, 0, 0);
  put_node(*m, "node3", true, 130s);  // dead
  add_channel("ch");
  put_assignment("ch", "node3", "node3");
  ASSERT_TRUE(rt_.block_on(rebalance_streams(m)));
  auto events = reader().query("SELECT event_type, node_id FROM cluster_logs ORDER BY id");
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "stream_failover");
  EXPECT_EQ(events[0]["node_id"], "node2");  // the cheaper live node
  auto c = cache().at("ch");
  EXPECT_EQ(c.home_node, "node3");
  // The rebalance leaves it where the failover put it: no second move away from a dead home.
  EXPECT_EQ(c.primary_node, "node2");
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace pelorin::cluster
