/*
 * Finds nodes that have been silent for too long and marks them inactive. Each check copies the
 * stale entries out of the shared table under a read lock, logs them, then takes the write lock to
 * clear their active flags. The master goes on to record each one in the database, with no table
 * lock held. An endless loop repeats the check.
 */
#include "cluster/liveness.hpp"

#include <spdlog/spdlog.h>

#include "cluster/node_load.hpp"
#include "cluster/selection.hpp"
#include "runtime/text.hpp"

namespace pelorin::cluster {

std::vector<StaleNode> stale_nodes(const std::map<std::string, db::ClusterNode>& table, std::string_view own_id,
                                   runtime::SysTime now, std::uint64_t timeout_secs) {
  std::vector<StaleNode> out;
  for (const auto& [key, node] : table) {
    if (key == own_id) continue;
    const std::int64_t elapsed = whole_seconds_between(node.last_heartbeat, now);
    // A heartbeat at or after `now` is skipped first, since a negative value would turn into a
    // huge number in the unsigned cast. With a timeout of 30, 30 elapsed seconds pass and 31 are
    // stale.
    if (elapsed <= 0 || static_cast<std::uint64_t>(elapsed) <= timeout_secs) continue;
    out.push_back(StaleNode{key, node.is_active, node.last_heartbeat, elapsed});
  }
  return out;
}

std::string heartbeat_time_text(runtime::SysTime t) {
  std::string text = runtime::rfc3339(t);  // "2025-03-01T12:00:00.5+00:00"
  // The "T" has to go before " UTC" is added, or the T of "UTC" would be replaced as well.
  text = runtime::replace_all(text, "T", " ");
  return runtime::replace_all(text, "+00:00", " UTC");
}

runtime::Task<void> check_node_timeouts(ManagerPtr manager, runtime::SysTime now) {
  std::vector<StaleNode> stale;
  {
    auto guard = co_await manager->known_nodes->lock.read();
    stale = stale_nodes(manager->known_nodes->value, manager->node_id, now, manager->node_timeout_secs);
  }
  if (stale.empty()) co_return;
  for (const auto& node : stale) {
    // Once the flag is cleared below, later checks stay quiet about this node until it is marked
    // active again.
    if (node.was_active)
      spdlog::warn("Node {} appears to be down (last heartbeat: {}, {}s ago)", node.id,
                   heartbeat_time_text(node.last_heartbeat), node.elapsed_secs);
  }
  {
    auto guard = co_await manager->known_nodes->lock.write();
    for (const auto& node : stale) {
      // Looked up again because the lock was released in between and the entry may be gone.
      auto it = manager->known_nodes->value.find(node.id);
      if (it != manager->known_nodes->value.end()) it->second.is_active = false;
    }
  }
  if (!manager->is_master) co_return;
  // Doubled braces are literal ones in fmt, so a timeout of 30 gives {"timeout_seconds":30}.
  const std::string details = fmt::format(R"({{"timeout_seconds":{}}})", manager->node_timeout_secs);
  for (const auto& node : stale) {
    (void)co_await db::mark_node_inactive(manager->db.pool, node.id);
    (void)co_await db::log_cluster_event(manager->db.pool, manager->cluster_id, node.id, "node_timeout",
                                         fmt::format("Node {} marked as inactive due to timeout", node.id), details);
  }
}

runtime::Task<void> node_health_check_task(ManagerPtr manager) {
  for (;;) {
    const auto pause = report_pause(*manager->settings());
    co_await check_node_timeouts(manager, std::chrono::system_clock::now());
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace pelorin::cluster
