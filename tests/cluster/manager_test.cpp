// The cluster tasks' single passes against a real SQLite database and small HTTP
// peers on loopback: heartbeat intake, own heartbeat, liveness, statistics and
// discovery.
#include <gtest/gtest.h>

#include <mutex>

#include "cluster/cluster_manager.hpp"
#include "cluster/cluster_stats.hpp"
#include "cluster/discovery.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/liveness.hpp"
#include "db/database.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::cluster {
namespace {

using namespace std::chrono_literals;

// Runs the cluster jobs one pass at a time and checks what they leave in the node table, in the
// database and at the peers. The fixture owns one runtime, one database and one settings snapshot,
// and manager() builds a ClusterManager on top of them. Tests run the coroutines to completion
// with block_on, seed or copy the in-memory table through put and table, and look at stored rows
// through reader. Settings are replaced through set_settings, and a later settings() call picks up
// the new snapshot.
class ClusterManagerEnv : public ::testing::Test {
 protected:
  ClusterManagerEnv() : rt_(4), dir_("pelorin-cluster") {
    rt_.start();
    auto db = rt_.block_on(db::init_db(dir_.path() / "data", dir_.path() / ".env"));
    EXPECT_TRUE(db.has_value());
    db_ = std::make_shared<db::Database>(std::move(*db));
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->db = db_;
    st->pool = db_->pool;
    st->load_sample = std::make_shared<server::RwLocked<server::LoadSample>>();
    // Written without taking the lock, as no other code holds this state yet. Both values are
    // exact in binary, so tests can compare them for equality after they pass through JSON or
    // SQLite.
    st->load_sample->value.cpu_usage = 12.5f;
    st->load_sample->value.memory_usage_percent = 40.0f;
    // The initializers are positional. The third client carries the user agent that the heartbeat
    // test expects, so swapping the order would break that test.
    st->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        http::Client::create(rt_.executor(), {}).value(), http::Client::create(rt_.executor(), {}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    state_ = st;

    auto s = std::make_shared<config::Settings>();
    s->cluster_enabled = true;
    s->cluster_enabled_master = true;
    s->cluster_id = "c1";
    s->node_id = "node1";
    s->address = "127.0.0.1";
    s->admin_port = 8081;
    settings_ = s;
  }
  // The database closes first because close_db is a coroutine that still needs the runtime. The
  // runtime is then stopped and joined before the members are destroyed.
  ~ClusterManagerEnv() override {
    rt_.block_on(db::close_db(*db_));
    rt_.stop();
    rt_.join();
  }

  // The role is set here, apart from cluster_enabled_master in the settings, so a test of a
  // non-master has to change both to keep them consistent.
  std::shared_ptr<ClusterManager> manager(bool is_master) {
    auto m = std::make_shared<ClusterManager>();
    m->cluster_id = "c1";
    m->node_id = "node1";
    m->cluster_mode = "load_balancing";
    m->is_master = is_master;
    m->db = *db_;
    m->state = state_;
    // Reads the snapshot at call time, so a manager built before set_settings still sees the
    // change. It captures the fixture, which must therefore outlive the manager.
    m->settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    return m;
  }
  // Changes a copy and then swaps the pointer, so code holding an earlier snapshot keeps
  // consistent values. The callback runs with mu_ held and must not call settings() or
  // set_settings(), since the mutex is not recursive.
  void set_settings(std::function<void(config::Settings&)> change) {
    std::lock_guard lock(mu_);
    auto s = std::make_shared<config::Settings>(*settings_);
    change(*s);
    settings_ = s;
  }
  config::SettingsPtr settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }
  // Opens the file by path on each call, independently of the pool under test. The path must match
  // the directory passed to init_db.
  test::SqliteReader reader() const { return test::SqliteReader(dir_.path() / "data" / "data.db"); }
  std::map<std::string, db::ClusterNode> table(const ClusterManager& m) {
    // The table is passed as a parameter because parameters are moved into the coroutine frame,
    // while captures would stay in the lambda object. The map is copied while the read lock is
    // held, so callers get a stable snapshot.
    return rt_.block_on([](std::shared_ptr<NodeTable> t) -> runtime::Task<std::map<std::string, db::ClusterNode>> {
      auto guard = co_await t->lock.read();
      co_return t->value;
    }(m.known_nodes));
  }
  // Adds the entry or replaces the one with the same id, so the id must be set before the call.
  void put(const ClusterManager& m, db::ClusterNode n) {
    rt_.block_on([](std::shared_ptr<NodeTable> t, db::ClusterNode n) -> runtime::Task<void> {
      auto guard = co_await t->lock.write();
      t->value[n.id] = n;
    }(m.known_nodes, std::move(n)));
  }

  runtime::Runtime rt_;
  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  server::StatePtr state_;
  std::mutex mu_;
  config::SettingsPtr settings_;
};

ClusterHeartbeatIn heartbeat(float cpu) {
  return ClusterHeartbeatIn{.node_id = "node2", .address = "10.0.0.2", .port = 8081, .is_master = true,
                            .load_cpu = cpu, .load_memory = 30.0f, .load_disk = 1.5f, .active_streams = 4,
                            .active_clients = 9};
}

TEST_F(ClusterManagerEnv, IntakeStoresTheLatestReportOfEachNodeOnAnEnabledMasterOnly) {
  auto pool = db_->pool;
  auto first = rt_.block_on(cluster_heartbeat_handler(heartbeat(10.0f), settings(), pool));
  // The receive time differs on each run, so only the text before and after it is compared.
  EXPECT_TRUE(first.starts_with(R"({"node_id":"node2","received_at":")")) << first;
  EXPECT_TRUE(first.ends_with(R"(","status":"ok"})")) << first;
  // Clears the flag between the two reports, so that the active flag read below can only come from
  // the second one.
  rt_.block_on(db::mark_node_inactive(pool, "node2"));
  rt_.block_on(cluster_heartbeat_handler(heartbeat(20.0f), settings(), pool));
  auto rows = reader().query("SELECT load_cpu, is_active, is_master, load_disk, active_clients FROM cluster_nodes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["load_cpu"], "20.0");
  EXPECT_EQ(rows[0]["is_active"], "1");  // active again
  EXPECT_EQ(rows[0]["is_master"], "1");  // as reported
  EXPECT_EQ(rows[0]["load_disk"], "1.5");
  EXPECT_EQ(rows[0]["active_clients"], "9");

  for (auto change : std::vector<std::function<void(config::Settings&)>>{
           [](config::Settings& s) { s.cluster_enabled_master = false; },
           [](config::Settings& s) { s.cluster_enabled = false; }}) {
    // Turns both switches on again before turning one off. Without this, the first case would
    // leave its switch off and the second would not be tested alone.
    set_settings([](config::Settings& s) { s.cluster_enabled = s.cluster_enabled_master = true; });
    set_settings(change);
    EXPECT_EQ(rt_.block_on(cluster_heartbeat_handler(heartbeat(99.0f), settings(), pool)),
              R"({"message":"not a cluster master","status":"error"})");
  }
  // The refused reports carried 99, so 20.0 shows that neither was stored.
  EXPECT_EQ(reader().scalar("SELECT load_cpu FROM cluster_nodes"), "20.0");
}

TEST_F(ClusterManagerEnv, MasterHeartbeatRefreshesItsOwnEntryAndRow) {
  auto m = manager(true);
  auto sent = rt_.block_on(send_heartbeat(m, settings()));
  ASSERT_TRUE(sent);
  auto own = table(*m).at("node1");
  EXPECT_TRUE(own.is_active);
  EXPECT_EQ(own.load_cpu, 12.5f);
  EXPECT_EQ(own.load_disk, 0.0f);
  EXPECT_EQ(reader().scalar("SELECT load_memory FROM cluster_nodes WHERE id = 'node1'"), "40.0");
  auto live = rt_.block_on(collect_active_nodes(m));
  // This node now has a table entry and is listed once, not twice.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, "node1");
}

TEST_F(ClusterManagerEnv, NonMasterPostsItsHeartbeatToTheMaster) {
  test::FakeHttpServer master("127.0.0.1");
  // The 500 reply separates delivery from acceptance: the sender needs an answer, not a success
  // status.
  master.on("POST", "/api/cluster/internal/heartbeat", test::Reply::json(500, {{"status", "error"}}));
  set_settings([&](config::Settings& s) {
    s.cluster_enabled_master = false;
    s.node_id = "node2";
    // A server entry has no port, so the sender uses its own admin port for the master. It is set
    // to the port the fake server listens on.
    s.admin_port = master.port();
    s.cluster_master_id = "node1";
    s.cluster_servers = {{"node1", "127.0.0.1", false}};
  });
  auto m = manager(false);
  auto sent = rt_.block_on(send_heartbeat(m, settings()));
  EXPECT_TRUE(sent);  // an error status still counts as delivered
  // Must succeed before front() is used, because an empty request list has no first element.
  ASSERT_TRUE(master.wait_for_requests(1, 5s, "/api/cluster/internal/heartbeat"));
  auto req = master.requests_to("/api/cluster/internal/heartbeat").front();
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "pelorin internal");
  // Parsed with the type the intake handler accepts, so sender and receiver are checked against
  // the same format.
  auto hb = runtime::json::read<ClusterHeartbeatIn>(req.body);
  ASSERT_TRUE(hb) << req.body;
  // The settings say node2 but the manager says node1, so the reported id comes from the manager.
  EXPECT_EQ(hb->node_id, "node1");
  EXPECT_FALSE(hb->is_master);
  EXPECT_EQ(hb->load_cpu, 12.5f);
  EXPECT_EQ(reader().count("cluster_nodes"), 0);  // nothing stored by the sender
}

TEST_F(ClusterManagerEnv, SilentNodesLoseTheirFlagAndOnTheMasterTheirRowWithAnEvent) {
  // Taken once and passed to the check, which puts node3 exactly on the limit. At 121 s a node
  // loses its flag and at 120 s it keeps it; with a clock read later, node3 would be past the
  // limit as well.
  const auto now = std::chrono::system_clock::now();
  // The non-master round goes first because both rounds share one database. In the other order,
  // the master's event would still be there when zero is expected.
  for (bool is_master : {false, true}) {
    auto m = manager(is_master);
    for (auto [id, age] : {std::pair{"node2", 121s}, std::pair{"node3", 120s}}) {
      db::ClusterNode n;
      n.id = id;
      n.is_active = true;
      n.last_heartbeat = now - age;
      put(*m, n);
      rt_.block_on(db::upsert_cluster_node(db_->pool, n));
    }
    rt_.block_on(check_node_timeouts(m, now));
    auto t = table(*m);
    EXPECT_FALSE(t.at("node2").is_active);
    EXPECT_TRUE(t.at("node3").is_active);
    EXPECT_EQ(reader().scalar("SELECT is_active FROM cluster_nodes WHERE id = 'node2'"), is_master ? "0" : "1");
    EXPECT_EQ(reader().count("cluster_logs", "event_type = 'node_timeout'"), is_master ? 1 : 0);
  }
  // Still silent: the event repeats every check on the master.
  auto m = manager(true);
  // Already inactive before the check, so a new event here cannot depend on the flag changing.
  db::ClusterNode gone;
  gone.id = "node2";
  gone.is_active = false;
  gone.last_heartbeat = now - 300s;
  put(*m, gone);
  rt_.block_on(check_node_timeouts(m, now));
  auto rows = reader().query(
      "SELECT node_id, message, details FROM cluster_logs WHERE event_type = 'node_timeout' ORDER BY id");
  // One event from the master round above and one from this check.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["message"], "Node node2 marked as inactive due to timeout");
  // Holds the limit, not the 300 s of silence.
  EXPECT_EQ(rows[1]["details"], R"({"timeout_seconds":120})");
}

TEST_F(ClusterManagerEnv, StatisticsRowCountsEveryNodeAndAveragesTheActiveOnes) {
  auto m = manager(true);
  // Puts this node into the table with the sampled load; without it there would be no active node
  // to average.
  ASSERT_TRUE(rt_.block_on(send_heartbeat(m, settings())));
  db::ClusterNode idle;
  idle.id = "node2";
  idle.is_active = false;
  put(*m, idle);
  ASSERT_TRUE(rt_.block_on(collect_cluster_stats(m)));
  auto rows = reader().query("SELECT total_nodes, active_nodes, avg_cpu_usage, mode, cluster_id FROM cluster_stats");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["total_nodes"], "2");
  EXPECT_EQ(rows[0]["active_nodes"], "1");
  // The sum is divided by the one active node: 12.5 / 1. Dividing by both nodes would give 6.25
  // even if the idle one added nothing.
  EXPECT_EQ(rows[0]["avg_cpu_usage"], "12.5");
  EXPECT_EQ(rows[0]["mode"], "load_balancing");
}

TEST_F(ClusterManagerEnv, DiscoveryRecordsEveryAnsweringPeerUnderItsAnsweredId) {
  test::FakeHttpServer good("127.0.0.2");
  test::FakeHttpServer broken("127.0.0.3", good.port());
  // The reply leaves out load_disk, which is recorded as 0, and gives an id other than the
  // configured node2.
  good.on("GET", "/api/cluster/internal/node-info",
          test::Reply::json(200, {{"active_clients", 3}, {"active_streams", 2}, {"address", "127.0.0.2"},
                                  {"is_master", true}, {"load_cpu", 5.5}, {"load_memory", 6}, {"node_id", "other"},
                                  {"port", 9000}, {"timestamp", "t"}}));
  // Valid JSON with status 200 but only an id, so it is the missing fields that keep node3 out of
  // the table.
  broken.on("GET", "/api/cluster/internal/node-info", test::Reply::json(200, {{"node_id", "node3"}}));
  good.on("GET", "/api/cluster/internal/channels-status",
          test::Reply::json(200, {{"channels", nlohmann::json::array()}}));
  set_settings([&](config::Settings& s) {
    s.admin_port = good.port();
    s.cluster_servers = {{"node1", "127.0.0.1", false}, {"node2", "127.0.0.2", true}, {"node3", "127.0.0.3", true}};
  });
  auto m = manager(true);
  rt_.block_on(discover_peers(m, settings()));
  auto t = table(*m);
  EXPECT_EQ(t.size(), 1u);  // itself not asked, the broken answer not recorded
  ASSERT_TRUE(t.contains("other"));
  EXPECT_TRUE(t.at("other").is_master);
  EXPECT_TRUE(t.at("other").is_active);
  EXPECT_EQ(t.at("other").port, 9000);
  EXPECT_EQ(t.at("other").load_disk, 0.0f);
  // Shows that node3 was asked, so its absence from the table comes from its answer.
  EXPECT_EQ(broken.requests_to("/api/cluster/internal/node-info").size(), 1u);

  // The poll asks active peers on this node's own admin port, whatever port they reported.
  EXPECT_EQ(rt_.block_on(poll_channel_status(m, settings())), 1u);
  EXPECT_EQ(good.requests_to("/api/cluster/internal/channels-status").size(), 1u);

  // The table still holds an active peer, so the zero below comes from the switch, and the request
  // count stays at the one from the first round.
  set_settings([](config::Settings& s) { s.cluster_enabled = false; });
  rt_.block_on(discover_peers(m, settings()));
  EXPECT_EQ(rt_.block_on(poll_channel_status(m, settings())), 0u);
  EXPECT_EQ(good.requests_to("/api/cluster/internal/node-info").size(), 1u);
}

}  // namespace
}  // namespace pelorin::cluster
