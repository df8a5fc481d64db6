/*
 * Starts the node's background tasks from one table that pairs each task body with the role it
 * runs on. start_cluster_manager walks the table in order and spawns the matching rows detached,
 * without waiting for them. cluster_task_names applies the same filter to the same table, so the
 * names it reports match what is spawned.
 */
#include "cluster/cluster_manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

namespace pelorin::cluster {

namespace {

using TaskBody = runtime::Task<void> (*)(ManagerPtr);

struct TaskRow {
  const char* name;
  TaskBody body;
  enum class On { every, master, others } on;
};

// The order in which the tasks start.
constexpr TaskRow kTasks[] = {
    {"run_metrics_collector", run_metrics_collector, TaskRow::On::every},
    {"heartbeat_task", heartbeat_task, TaskRow::On::every},
    {"channels_sync_task", channels_sync_task, TaskRow::On::others},
    {"assignments_sync_task", assignments_sync_task, TaskRow::On::others},
    {"reconcile_local_streams_task", reconcile_local_streams_task, TaskRow::On::every},
    {"peer_discovery_task", peer_discovery_task, TaskRow::On::every},
    {"channels_status_poll_task", channels_status_poll_task, TaskRow::On::every},
    {"node_health_check_task", node_health_check_task, TaskRow::On::every},
    {"rebalance_task", rebalance_task, TaskRow::On::every},
    {"failover_task", failover_task, TaskRow::On::every},
    {"cluster_stats_task", cluster_stats_task, TaskRow::On::master},
    {"initial_rebalance_task", initial_rebalance_task, TaskRow::On::every},
};

bool runs_on(const TaskRow& row, bool is_master) {
  // For a row marked others the inner comparison is false, which equals is_master only on a node
  // that is not the master; for a master row it is true and matches only there.
  return row.on == TaskRow::On::every || (row.on == TaskRow::On::master) == is_master;
}

// A plain function, so no coroutine hands its own parameters to the tasks it spawns.
void spawn_cluster_tasks(runtime::Executor ex, ManagerPtr manager) {
  // Each call passes its own copy of the shared pointer, so the manager lives as long as a task
  // still holds it.
  for (const auto& row : kTasks)
    if (runs_on(row, manager->is_master)) runtime::spawn_detached(ex, row.body(manager), row.name);
}

}  // namespace

std::vector<std::string> cluster_task_names(bool is_master) {
  std::vector<std::string> out;
  for (const auto& row : kTasks)
    if (runs_on(row, is_master)) out.emplace_back(row.name);
  return out;
}

runtime::Task<void> start_cluster_manager(std::shared_ptr<ClusterManager> manager) {
  spdlog::info("Starting cluster manager for node {} in cluster {}", manager->node_id, manager->cluster_id);
  auto ex = co_await boost::asio::this_coro::executor;
  // The conversion to ManagerPtr makes the manager const for the tasks.
  spawn_cluster_tasks(ex, std::move(manager));
}

}  // namespace pelorin::cluster
