#pragma once
// This node's part in a cluster: its identity, fixed at start-up, the node table
// and the assignment cache the cluster tasks share, and the start of those tasks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/settings_store.hpp"
#include "db/cluster.hpp"
#include "db/database.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

using NodeTable = server::RwLocked<std::map<std::string, db::ClusterNode>>;
using AssignmentCache = server::RwLocked<std::map<std::string, db::StreamAssignment>>;
using SettingsSource = std::function<config::SettingsPtr()>;

// A node whose last heartbeat is this old or older is not live.
inline constexpr std::uint64_t kNodeTimeoutSecs = 120;

struct ClusterManager {
  // Identity, copied from the settings at start-up and never changed afterwards.
  std::string cluster_id;
  std::string node_id;
  std::string cluster_mode;
  bool is_master = false;
  std::uint64_t node_timeout_secs = kNodeTimeoutSecs;

  db::Database db;
  server::StatePtr state;
  std::shared_ptr<NodeTable> known_nodes = std::make_shared<NodeTable>();
  // The same map as the server state's assignment cache.
  std::shared_ptr<AssignmentCache> assignment_cache = std::make_shared<AssignmentCache>();
  // Where every task cycle takes its settings snapshot (get_settings in the server).
  SettingsSource settings = [] { return config::get_settings(); };
  // False when this node's channel definitions did not load at start-up (no
  // channels.json, or one that failed to read or validate): the registered channels
  // are then not the definitions, and no stored assignment is purged as stale.
  bool definitions_loaded = true;
  // On a node: when the master's assignment table last arrived (monotonic ms, 0
  // never; see note_master_table); written by the assignment sync, read by
  // rebalance and failover.
  std::shared_ptr<std::atomic<std::int64_t>> master_table_at_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // Held by every rebalance run and failover check, so a run never interleaves
  // with another and a dead primary is always failed over before rebalancing.
  std::shared_ptr<runtime::AsyncMutex> placement_lock = std::make_shared<runtime::AsyncMutex>();
};

using ManagerPtr = std::shared_ptr<const ClusterManager>;

// Logs its start line and spawns the node's cluster tasks on the current
// executor (the master runs no channel sync, the others no cluster statistics);
// returns at once. The tasks run for the life of the process.
runtime::Task<void> start_cluster_manager(std::shared_ptr<ClusterManager> manager);

// The names of the tasks start_cluster_manager spawns for this role, in order.
std::vector<std::string> cluster_task_names(bool is_master);

// Task bodies; each loops for the life of the process.
runtime::Task<void> run_metrics_collector(ManagerPtr manager);
runtime::Task<void> heartbeat_task(ManagerPtr manager);
runtime::Task<void> peer_discovery_task(ManagerPtr manager);
runtime::Task<void> channels_status_poll_task(ManagerPtr manager);
runtime::Task<void> node_health_check_task(ManagerPtr manager);
runtime::Task<void> cluster_stats_task(ManagerPtr manager);
// Channel assignment, failover, reconciliation and channel sync.
runtime::Task<void> channels_sync_task(ManagerPtr manager);
runtime::Task<void> assignments_sync_task(ManagerPtr manager);
runtime::Task<void> reconcile_local_streams_task(ManagerPtr manager);
runtime::Task<void> rebalance_task(ManagerPtr manager);
runtime::Task<void> failover_task(ManagerPtr manager);
runtime::Task<void> initial_rebalance_task(ManagerPtr manager);

}  // namespace pelorin::cluster
