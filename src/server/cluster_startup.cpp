/*
 * Prepares a node's cluster state at start-up and hands back a filled manager. The order matters:
 * the assignments table is migrated first, then this node's own record is stored, the map of known
 * nodes is built, the registration is logged, and last the stored assignments are loaded into the
 * cache. A database failure ends the sequence with its error, except when reading the nodes heard
 * earlier, which only costs a warning. Both maps are changed under their write locks, as they may
 * be shared with the server state.
 */
#include "server/cluster_startup.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cluster/assignment_sync.hpp"
#include "config/settings_store.hpp"
#include "db/cluster.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::server {

namespace {

// Adds the home_node column once. BEGIN IMMEDIATE takes SQLite's write lock before the column
// check, so no other connection can add the column between the check and the ALTER.
db::DbResult<void> migrate_on(db::Connection& conn) {
  auto begun = conn.execute("BEGIN IMMEDIATE;");
  if (!begun) return std::unexpected(begun.error());
  // Gathers every early exit into one result, so the transaction is ended in one place below,
  // whichever statement failed.
  auto body = [&]() -> db::DbResult<void> {
    auto rows = conn.fetch_all("PRAGMA table_info(stream_assignments);");
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      auto name = row.text("name");
      if (!name) return std::unexpected(name.error());
      // The column is already there: success with nothing changed, and the empty transaction is
      // still committed.
      if (*name == "home_node") return {};
    }
    spdlog::debug("Migrating stream_assignments: adding home_node column");
    auto added = conn.execute("ALTER TABLE stream_assignments ADD COLUMN home_node TEXT NOT NULL DEFAULT '';");
    if (!added) return std::unexpected(added.error());
    // Must share the transaction with the ALTER. If the column stayed after a failure here, the
    // next start would find it and skip the filling, leaving home_node empty.
    auto filled = conn.execute(
        "UPDATE stream_assignments SET home_node = primary_node WHERE home_node = '' OR home_node IS NULL;");
    if (!filled) return std::unexpected(filled.error());
    return {};
  }();
  if (!body) {
    (void)conn.execute("ROLLBACK;");
    return body;
  }
  auto committed = conn.execute("COMMIT;");
  if (!committed) {
    (void)conn.execute("ROLLBACK;");
    return std::unexpected(committed.error());
  }
  return {};
}

}  // namespace

runtime::Task<db::DbResult<void>> migrate_stream_assignments(db::Pool pool) {
  std::function<db::DbResult<void>(db::Connection&)> work = migrate_on;
  auto r = co_await db::with_connection(pool, std::move(work));
  if (!r) co_return r;
  spdlog::debug("Cluster tables initialized/migrated");
  co_return db::DbResult<void>{};
}

runtime::Task<std::expected<std::shared_ptr<cluster::ClusterManager>, db::DbError>> init_cluster_manager(
    config::SettingsPtr settings, StatePtr state) {
  auto manager = std::make_shared<cluster::ClusterManager>();
  manager->cluster_id = settings->cluster_id;
  manager->node_id = settings->node_id;
  manager->cluster_mode = settings->cluster_mode;
  manager->node_timeout_secs = cluster::kNodeTimeoutSecs;
  manager->is_master = settings->cluster_enabled_master;
  manager->db = *state->db;
  manager->state = state;
  // Shares the server state's own cache and node map instead of separate ones, so what is loaded
  // below is visible through both.
  if (state->stream_assignments) manager->assignment_cache = state->stream_assignments;
  if (state->known_nodes) manager->known_nodes = state->known_nodes;
  // A node that has not yet heard the master's table counts its start as the
  // master's last word: for the table's lifetime it places nothing on its own, so a
  // node that starts without reaching the master never runs every channel itself.
  if (!manager->is_master)
    cluster::note_master_table(*manager);
  const db::Pool pool = state->db->pool;

  auto migrated = co_await migrate_stream_assignments(pool);
  if (!migrated) co_return std::unexpected(migrated.error());

  auto current = config::get_settings();
  db::ClusterNode self;
  self.id = manager->node_id;
  self.address = current->address;
  self.port = current->admin_port;
  self.is_master = manager->is_master;
  self.is_active = true;
  self.last_heartbeat = std::chrono::system_clock::now();
  auto registered = co_await db::upsert_cluster_node(pool, self);
  if (!registered) co_return std::unexpected(registered.error());

  // The nodes heard from before a restart stay live for the rest of their timeout:
  // a master back within seconds must not fail over channels its nodes still run.
  auto heard = co_await db::get_active_cluster_nodes(pool);
  if (!heard) spdlog::warn("Failed to read the cluster nodes heard before: {}", heard.error());
  {
    auto guard = co_await manager->known_nodes->lock.write();
    auto& nodes = manager->known_nodes->value;
    // Entered first, so that neither loop below can replace this node's fresh record with a stored
    // or configured one.
    nodes[self.id] = self;
    // Stored nodes count only if they are still listed in cluster_servers; one that was removed
    // from the settings is left out even when its heartbeat is recent.
    if (heard)
      for (const auto& node : *heard)
        for (const auto& peer : current->cluster_servers)
          if (peer.id == node.id && node.id != manager->node_id && !nodes.contains(node.id)) nodes[node.id] = node;
    // Configured peers not heard from get a placeholder, so the map knows them before their first
    // heartbeat. It is inactive with a heartbeat at the epoch, which keeps it from looking
    // recently alive.
    for (const auto& peer : current->cluster_servers) {
      if (peer.id == manager->node_id || nodes.contains(peer.id)) continue;
      db::ClusterNode record;
      record.id = peer.id;
      record.address = peer.address;
      // The peer's entry supplies only id and address here; the port is this node's own admin
      // port.
      record.port = current->admin_port;
      record.is_master = false;
      record.is_active = false;
      record.last_heartbeat = std::chrono::system_clock::time_point{};
      nodes[peer.id] = record;
    }
  }

  nlohmann::ordered_json details;
  details["address"] = current->address;
  details["is_master"] = manager->is_master;
  details["port"] = current->admin_port;
  auto logged = co_await db::log_cluster_event(pool, manager->cluster_id, manager->node_id,
                                               "node_register",
                                               fmt::format("Node {} registered in cluster", manager->node_id),
                                               runtime::json::write_compact(details));
  if (!logged) co_return std::unexpected(logged.error());

  auto stored = co_await db::get_stream_assignments(pool);
  if (!stored) co_return std::unexpected(stored.error());
  std::size_t count = 0;
  {
    auto guard = co_await manager->assignment_cache->lock.write();
    auto& map = manager->assignment_cache->value;
    // The database replaces whatever the cache held, so entries without a stored row disappear.
    map.clear();
    for (auto& a : *stored) {
      // Copied out before the record is moved, so the key does not depend on a moved-from string.
      auto key = a.stream_name;
      map[key] = std::move(a);
    }
    // Taken while the lock is held; the log line below then needs no access to the map.
    count = map.size();
  }
  spdlog::info("Loaded {} stream assignments from database", count);
  spdlog::info("Cluster manager initialized for node {} in cluster {} (mode: {})", manager->node_id,
               manager->cluster_id, manager->cluster_mode);
  co_return manager;
}

}  // namespace pelorin::server
