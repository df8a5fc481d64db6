/*
 * Condenses the shared node table into one row of totals and averages every 300 seconds and stores
 * it in the database. The task loop drives collect_cluster_stats, which takes the read lock, lets
 * summarize_nodes compute the row and inserts it.
 */
#include "cluster/cluster_stats.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "runtime/interval.hpp"

namespace pelorin::cluster {

namespace {
constexpr auto kStatsPeriod = std::chrono::seconds(300);
}

std::optional<db::ClusterStatsRow> summarize_nodes(const std::map<std::string, db::ClusterNode>& table,
                                                   const std::string& cluster_id, const std::string& mode,
                                                   runtime::SysTime now) {
  db::ClusterStatsRow row;
  row.timestamp = now;
  row.cluster_id = cluster_id;
  row.mode = mode;
  // Inactive nodes count here but in no other figure: five nodes with three active are logged as
  // 3/5.
  row.total_nodes = static_cast<std::uint32_t>(table.size());
  float cpu = 0.0f, memory = 0.0f;
  for (const auto& [id, node] : table) {
    if (!node.is_active) continue;
    ++row.active_nodes;
    row.total_streams += node.active_streams;  // wraps, as an unsigned 32-bit sum
    row.total_clients += node.active_clients;
    cpu += node.load_cpu;
    memory += node.load_memory;
  }
  // Leaving here keeps the averages below from dividing by zero, and the caller then stores no
  // row.
  if (row.active_nodes == 0) return std::nullopt;
  // Averaged over active nodes only: loads of 20 and 40 beside one inactive node give 30.
  row.avg_cpu_usage = cpu / static_cast<float>(row.active_nodes);
  row.avg_memory_usage = memory / static_cast<float>(row.active_nodes);
  return row;
}

runtime::Task<db::DbResult<void>> collect_cluster_stats(ManagerPtr manager) {
  auto guard = co_await manager->known_nodes->lock.read();
  auto row = summarize_nodes(manager->known_nodes->value, manager->cluster_id, manager->cluster_mode,
                             std::chrono::system_clock::now());
  if (!row) co_return db::DbResult<void>{};
  auto stored = co_await db::insert_cluster_stats(manager->db.pool, *row);
  // Writers of the node table, such as peer discovery, wait until this point; the row is a copy,
  // so the logging below needs no lock.
  guard.unlock();
  if (!stored) co_return std::unexpected(stored.error());
  spdlog::debug("Cluster stats collected: nodes={}/{}, streams={}, clients={}, cpu={:.1f}%, memory={:.1f}%",
                row->active_nodes, row->total_nodes, row->total_streams, row->total_clients, row->avg_cpu_usage,
                row->avg_memory_usage);
  co_return db::DbResult<void>{};
}

runtime::Task<void> cluster_stats_task(ManagerPtr manager) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kStatsPeriod);
  for (;;) {
    co_await tick.tick();
    auto done = co_await collect_cluster_stats(manager);
    // A failed pass is logged and dropped; the next tick summarizes the table afresh.
    if (!done) spdlog::warn("Failed to collect cluster stats: {}", done.error());
  }
}

}  // namespace pelorin::cluster
