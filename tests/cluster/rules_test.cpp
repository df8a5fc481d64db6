// Selection rules, liveness judgement, master host and node address rules.
#include <gtest/gtest.h>

#include "support/process_config.hpp"

#include <filesystem>
#include <fstream>

#include "cluster/cluster_manager.hpp"
#include "cluster/cluster_stats.hpp"
#include "cluster/digest.hpp"
#include "cluster/liveness.hpp"
#include "cluster/node_address.hpp"
#include "cluster/node_health.hpp"
#include "cluster/node_load.hpp"
#include "cluster/selection.hpp"
#include "harness/files.hpp"

namespace pelorin::cluster {
namespace {

using namespace std::chrono_literals;

// A fixed instant is passed to the rules as the current time, so limits can be tested to the
// millisecond without depending on the clock.
const runtime::SysTime kNow = runtime::parse_rfc3339("2026-03-01T12:00:00+00:00").value();

db::ClusterNode node(std::string id, bool active, runtime::SysTime heartbeat) {
  db::ClusterNode n;
  n.id = std::move(id);
  n.is_active = active;
  n.last_heartbeat = heartbeat;
  return n;
}

// Age is cut to whole seconds and must be below the limit of 10: 9900 ms counts as 9 and is live,
// while 10 s and 10900 ms both count as 10 and are not. A heartbeat in the future gives a negative
// age and is live.
TEST(ClusterRules, LiveNodesAreHeardFromWithinTheLimitInWholeSeconds) {
  struct Case {
    std::string id;
    bool active;
    runtime::SysTime heartbeat;
    bool live;
  };
  const std::vector<Case> cases{
      {"fresh", true, kNow - 9900ms, true},
      {"at-limit", true, kNow - 10s, false},
      {"past-limit", true, kNow - 10900ms, false},
      {"inactive-fresh", false, kNow - 1s, false},
      {"future", true, kNow + 1h, true},
      {"self", false, runtime::SysTime{}, true},  // this node, whatever its flags
  };
  std::map<std::string, db::ClusterNode> table;
  for (const auto& c : cases) {
    EXPECT_EQ(is_live_node(c.id, node(c.id, c.active, c.heartbeat), kNow, "self", 10), c.live) << c.id;
    table[c.id] = node(c.id, c.active, c.heartbeat);
  }
  std::vector<std::string> ids;
  for (const auto& n : live_cluster_nodes(table, "self", kNow, 10)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fresh", "future", "self"}));  // by id, the same on every node
}

TEST(ClusterRules, StaleAssignmentsAreThoseOfChannelsNotListed) {
  std::map<std::string, db::StreamAssignment> assignments{{"a", {}}, {"b", {}}};
  EXPECT_EQ(stale_assignment_names(assignments, {"a"}), std::vector<std::string>{"b"});
  // An empty channel list makes each assignment stale, so a caller must not pass one merely
  // because loading the channels failed.
  EXPECT_EQ(stale_assignment_names(assignments, {}), (std::vector<std::string>{"a", "b"}));
}

// Here the age must exceed the timeout: 120 s passes and 121 s is stale. The silent node's 300.5 s
// is reported as 300. An inactive node is still listed, with was_active telling the two apart, and
// this node is skipped although its heartbeat is an hour old.
TEST(ClusterRules, ANodeIsStaleOnlyBeyondTheTimeout) {
  std::map<std::string, db::ClusterNode> table{
      {"self", node("self", true, kNow - 1h)},
      {"at-120", node("at-120", true, kNow - 120s)},
      {"at-121", node("at-121", true, kNow - 121s)},
      {"silent", node("silent", false, kNow - 500ms - 300s)},
      {"future", node("future", true, kNow + 300s)},
  };
  auto stale = stale_nodes(table, "self", kNow, 120);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].id, "at-121");
  EXPECT_TRUE(stale[0].was_active);
  EXPECT_EQ(stale[0].elapsed_secs, 121);
  EXPECT_EQ(stale[1].id, "silent");
  EXPECT_FALSE(stale[1].was_active);
  EXPECT_EQ(stale[1].elapsed_secs, 300);
  EXPECT_EQ(heartbeat_time_text(kNow), "2026-03-01 12:00:00 UTC");
  // The fraction is printed only when there is one; the whole second above has none.
  EXPECT_EQ(heartbeat_time_text(kNow + 250ms), "2026-03-01 12:00:00.250 UTC");
}

TEST(ClusterRules, StatisticsAverageTheActiveNodesOnly) {
  std::map<std::string, db::ClusterNode> table;
  for (auto [id, cpu] : {std::pair{"a", 10.0f}, std::pair{"b", 20.0f}, std::pair{"c", 40.0f}}) {
    auto n = node(id, true, kNow);
    n.load_cpu = cpu;
    n.load_memory = 50.0f;
    n.active_streams = 2;
    n.active_clients = 3;
    table[id] = n;
  }
  // The inactive node counts towards total_nodes, but its load of 99 must not enter the average:
  // (10 + 20 + 40) / 3, not 169 / 4.
  table["d"] = node("d", false, kNow);
  table["d"].load_cpu = 99.0f;
  auto row = summarize_nodes(table, "c1", "custom-mode", kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->total_nodes, 4u);
  EXPECT_EQ(row->active_nodes, 3u);
  EXPECT_EQ(row->total_streams, 6u);
  EXPECT_EQ(row->total_clients, 9u);
  EXPECT_EQ(row->avg_cpu_usage, 70.0f / 3.0f);
  EXPECT_EQ(row->mode, "custom-mode");
  for (auto& [id, n] : table) n.is_active = false;
  // With no active node there is nothing to average, so no row is produced and no division by zero
  // can occur.
  EXPECT_FALSE(summarize_nodes(table, "c1", "m", kNow));
}

// A member request falls back to the other scheme only where a listener of that scheme
// explains the failure, and never from https to plain http after a certificate failed
// its check or where the cluster is known to have certificates.
TEST(ClusterRules, SchemeFallbackNeverDowngradesAfterACertificateFailure) {
  using http::ClientErrorKind;
  // after_head marks a failure that came once a reply had begun. The other side evidently spoke
  // the scheme by then, so trying the other one would explain nothing.
  auto error = [](ClientErrorKind kind, bool unverified = false, bool after_head = false) {
    http::ClientError e{kind, "x"};
    e.peer_unverified = unverified;
    e.after_head = after_head;
    return e;
  };
  struct Case {
    http::ClientError e;
    const char* scheme;
    bool https_known;
    bool retry;
  };
  const Case cases[] = {
      {error(ClientErrorKind::tls), "https", false, true},         // a plain listener breaks the handshake
      {error(ClientErrorKind::transport), "http", false, true},    // an https listener drops plain http
      {error(ClientErrorKind::tls, true), "https", false, false},  // certificate or pinned key refused
      {error(ClientErrorKind::tls), "https", true, false},         // an own certificate, or https answered
      {error(ClientErrorKind::transport), "http", true, true},     // going up to https is always fine
      {error(ClientErrorKind::transport, false, true), "http", false, false},  // a reply had begun
      {error(ClientErrorKind::connect), "https", false, false},    // nobody listens at all
      {error(ClientErrorKind::timeout), "http", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(may_try_other_scheme(c.e, c.scheme, c.https_known), c.retry)
        << c.scheme << " kind " << static_cast<int>(c.e.kind) << " unverified " << c.e.peer_unverified
        << " known " << c.https_known;
}

TEST(ClusterRules, MasterHostAndNodeAddresses) {
  config::Settings s;
  s.cluster_master_id = "m";
  // Two entries share the id "m", and the first in list order wins. The slave flag is false on
  // both and does not matter here.
  s.cluster_servers = {{"x", "10.0.0.9", false}, {"m", "10.0.0.1", false}, {"m", "10.0.0.2", false}};
  EXPECT_EQ(master_host(s), "10.0.0.1");
  s.cluster_servers.clear();
  // A domain of blanks counts as unset, yet a usable one is returned as written, with its leading
  // space kept.
  s.cluster_domain = "  ";
  EXPECT_FALSE(master_host(s));
  s.cluster_domain = " master.example";
  EXPECT_EQ(master_host(s), " master.example");

  s.node_id = "self";
  s.address = "192.0.2.1";
  s.cluster_servers = {{"n2", "192.0.2.2", true}};
  // This node is absent from cluster_servers; its address comes from its own settings.
  EXPECT_EQ(find_cluster_node("self", s), "192.0.2.1");
  EXPECT_EQ(find_cluster_node("n2", s), "192.0.2.2");
  EXPECT_EQ(find_cluster_node("n9", s).error(), "Node n9 not found in cluster configuration");

  s.load_report_interval = 0;
  // An interval of 0 is raised to one second, since a pause of zero would make the report loop
  // spin.
  EXPECT_EQ(report_pause(s), 1s);
  s.load_report_interval = 10;
  EXPECT_EQ(report_pause(s), 10s);

  // An IPv4 address mapped into IPv6 must equal its plain form, or one peer would look like two
  // depending on the socket that received it.
  EXPECT_EQ(normalized(boost::asio::ip::make_address("::ffff:10.1.2.3")), boost::asio::ip::make_address("10.1.2.3"));
  EXPECT_EQ(sha256_hex("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

// The scheme follows cert.pem and key.pem in the configuration's ssl folder, the
// admin listener's own rule, looked at per request; never the working directory.
TEST(ClusterRules, SchemeFollowsTheCertificateFilesOfTheConfiguration) {
  const auto& paths = test::install_process_config();
  test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The working directory gets a complete pair of files first, and the scheme must still be http.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("ssl");
  std::ofstream("ssl/cert.pem") << "x";
  std::ofstream("ssl/key.pem") << "x";
  EXPECT_EQ(node_url("A", 8081, "/api/cluster/internal/node-info"), "http://A:8081/api/cluster/internal/node-info");
  // Going back also has to happen before dir is destroyed, so that the process is not left in a
  // removed directory.
  std::filesystem::current_path(previous);
  std::filesystem::create_directories(paths.ssl_dir);
  std::ofstream(paths.ssl_dir / "cert.pem") << "x";
  EXPECT_EQ(node_url("A", 8081, "/x"), "http://A:8081/x");  // the key too, as the listener needs
  std::ofstream(paths.ssl_dir / "key.pem") << "x";
  EXPECT_EQ(node_url("A", 8081, "/api/cluster/internal/node-info"), "https://A:8081/api/cluster/internal/node-info");
  // Taking away one file turns the next URL back to http at once, so the result of the earlier
  // look is not kept.
  std::filesystem::remove(paths.ssl_dir / "cert.pem");
  EXPECT_EQ(node_url("A", 8081, "/x"), "http://A:8081/x");
  // The configuration folder is shared with other tests in the process, so the remaining file must
  // go too.
  std::filesystem::remove(paths.ssl_dir / "key.pem");
}

TEST(ClusterRules, EachRoleRunsItsTasks) {
  auto master = cluster_task_names(true);
  auto other = cluster_task_names(false);
  EXPECT_EQ(master.size(), 10u);
  EXPECT_EQ(other.size(), 11u);
  // The master has neither sync task because the other nodes follow its assignments and channels,
  // while the cluster statistics run on the master alone.
  EXPECT_EQ(std::count(master.begin(), master.end(), "assignments_sync_task"), 0);
  EXPECT_EQ(std::count(other.begin(), other.end(), "assignments_sync_task"), 1);
  EXPECT_EQ(std::count(master.begin(), master.end(), "channels_sync_task"), 0);
  EXPECT_EQ(std::count(other.begin(), other.end(), "cluster_stats_task"), 0);
  // Position matters as well as membership: metrics collection is listed first and the initial
  // rebalance last.
  EXPECT_EQ(master.front(), "run_metrics_collector");
  EXPECT_EQ(master.back(), "initial_rebalance_task");
}

}  // namespace
}  // namespace pelorin::cluster
