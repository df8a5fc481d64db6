/*
 * Gives each test a running runtime, a fresh database in a temporary directory and one server
 * state that ties them together. The settings describe three nodes, with node1 as the node under
 * test and as master. Managers from manager() share that state's assignment cache, so what
 * put_assignment writes is what they and the reconciler see, and cache() and reader() show the
 * outcome in memory and on disk. Settings are swapped as whole snapshots under a mutex, because
 * runtime threads may ask for them at the same time. Teardown stops channels first, then the
 * database, then the runtime.
 */
#pragma once
// A node's cluster manager over a real SQLite file, with registered channels
// (real handles) and a node table the test fills: the ground for assignment,
// failover, reconciliation and channel sync.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "cluster/assignment_cache.hpp"
#include "cluster/cluster_manager.hpp"
#include "db/database.hpp"
#include "harness/files.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::cluster {

using namespace std::chrono_literals;

class PlacementEnv : public ::testing::Test {
 protected:
  PlacementEnv() : rt_(4), dir_("pelorin-placement") {
    // The runtime has to run before the next line, since opening the database is itself a task
    // driven by block_on.
    rt_.start();
    auto db = rt_.block_on(db::init_db(dir_.path() / "data", dir_.path() / ".env"));
    EXPECT_TRUE(db.has_value());
    db_ = std::make_shared<db::Database>(std::move(*db));
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->db = db_;
    st->pool = db_->pool;
    st->load_sample = std::make_shared<server::RwLocked<server::LoadSample>>();
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->stream_cache = std::make_shared<
        server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
    st->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    stats_rx_ = std::make_unique<runtime::BroadcastReceiver<channel::StatsMessage>>(st->stats_tx->subscribe());
    st->stream_assignments = std::make_shared<server::RwLocked<AssignmentMap>>();
    st->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        http::Client::create(rt_.executor(), {}).value(), http::Client::create(rt_.executor(), {}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    state_ = st;

    auto s = std::make_shared<config::Settings>();
    s->cluster_enabled = true;
    s->cluster_enabled_master = true;
    s->cluster_id = "c1";
    s->node_id = "node1";
    s->address = "10.0.0.1";
    s->admin_port = 8081;
    s->cluster_mode = "load_balancing";
    s->cluster_servers = {{"node1", "10.0.0.1", false}, {"node2", "10.0.0.2", true}, {"node3", "10.0.0.3", true}};
    settings_ = s;
    // The state keeps this first snapshot. set_settings later replaces settings_ alone, so a
    // changed value reaches code through settings() or the source installed below.
    st->settings = s;
    // The lambda captures this, so the hook must not outlive the fixture; the destructor replaces
    // it with an empty one.
    channel::set_settings_source([this] { return settings(); });
  }
  ~PlacementEnv() override {
    // Channels stop while the runtime and the database still work, with up to 5 s for each. The
    // settings source goes last, after join(), as tasks may still call it until then.
    for (const auto& [name, handle] : state_->streams->snapshot()) rt_.block_on(channel::stop_and_wait(handle, 5s));
    rt_.block_on(db::close_db(*db_));
    rt_.stop();
    rt_.join();
    channel::set_settings_source({});
  }

  // A manager of node1 sharing the state's assignment cache.
  std::shared_ptr<ClusterManager> manager(bool is_master, std::string mode = "load_balancing") {
    auto m = std::make_shared<ClusterManager>();
    m->cluster_id = "c1";
    m->node_id = "node1";
    m->cluster_mode = std::move(mode);
    m->is_master = is_master;
    m->db = *db_;
    m->state = state_;
    m->assignment_cache = state_->stream_assignments;
    m->settings = [this] { return settings(); };
    return m;
  }
  void set_settings(const std::function<void(config::Settings&)>& change) {
    std::lock_guard lock(mu_);
    auto s = std::make_shared<config::Settings>(*settings_);
    // The callback runs with mu_ held, so it must not call settings() or set_settings():
    // std::mutex is not recursive. Holders of the earlier snapshot keep their unchanged copy.
    change(*s);
    settings_ = s;
  }
  config::SettingsPtr settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }

  // A registered, stopped channel whose source never answers.
  std::shared_ptr<channel::StreamHandle> add_channel(const std::string& name, std::string status = "always_active",
                                                     bool is_active = true,
                                                     std::optional<std::string> cluster_node = std::nullopt) {
    config::StreamConfig c;
    c.name = name;
    c.title = name;
    c.source_urls = {"hls://127.0.0.1:9/" + name + "/index.m3u8"};
    c.status = std::move(status);
    c.is_active = is_active;
    c.cluster_node = std::move(cluster_node);
    auto h = rt_.block_on(channel::StreamHandle::create(
        c, archive::ArchiveLayout{.archive_paths = {(dir_.path() / "archive").string()},
                                  .index_root = dir_.path() / "indexes"}));
    state_->streams->insert(name, h);
    return h;
  }

  // A node heard from `age` ago.
  void put_node(const ClusterManager& m, const std::string& id, bool active, std::chrono::seconds age,
                float cpu = 0, float memory = 0, std::uint32_t streams = 0) {
    db::ClusterNode n;
    n.id = id;
    n.is_active = active;
    n.last_heartbeat = std::chrono::system_clock::now() - age;
    n.load_cpu = cpu;
    n.load_memory = memory;
    n.active_streams = streams;
    // Table and node are passed as parameters because a coroutine copies those into its frame,
    // while captures would stay in the temporary lambda object. An entry with the same id is
    // replaced.
    rt_.block_on([](std::shared_ptr<NodeTable> t, db::ClusterNode n) -> runtime::Task<void> {
      auto guard = co_await t->lock.write();
      t->value[n.id] = n;
    }(m.known_nodes, std::move(n)));
  }

  AssignmentMap cache() { return rt_.block_on(copy_assignments(state_->stream_assignments)); }
  void put_assignment(const std::string& name, const std::string& primary, const std::string& home,
                      std::string mode = "load_balancing", std::vector<std::string> nodes = {}) {
    db::StreamAssignment a;
    a.stream_name = name;
    a.primary_node = primary;
    a.home_node = home;
    a.assignment_mode = std::move(mode);
    // Without a node list the primary stands alone: primary "node1" gives {"node1"}. Just the
    // cache is written, so the database holds no matching row.
    a.assigned_nodes = nodes.empty() ? std::vector<std::string>{primary} : std::move(nodes);
    rt_.block_on(store_assignment(state_->stream_assignments, std::move(a)));
  }

  test::SqliteReader reader() const { return test::SqliteReader(dir_.path() / "data" / "data.db"); }

  // Members are destroyed in reverse order, so the state and database handles go before the
  // directory with the database file, and the runtime goes last.
  runtime::Runtime rt_;
  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<server::ServerState> state_;
  std::unique_ptr<runtime::BroadcastReceiver<channel::StatsMessage>> stats_rx_;
  std::mutex mu_;
  config::SettingsPtr settings_;
};

}  // namespace pelorin::cluster
