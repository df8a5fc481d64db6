/*
 * Filters the cluster's tables into new lists: nodes by liveness, channels by active
 * configuration, and assignments by whether their channel is still named. The caller supplies the
 * time and any locking the tables need.
 */
#include "cluster/selection.hpp"

#include <chrono>

#include "channel/stream_handle.hpp"

namespace pelorin::cluster {

std::int64_t whole_seconds_between(runtime::SysTime from, runtime::SysTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool is_live_node(std::string_view key, const db::ClusterNode& node, runtime::SysTime now, std::string_view own_id,
                  std::int64_t limit_secs) {
  // Returns before the record is read, so an old heartbeat or a cleared is_active never makes a
  // node drop itself.
  if (key == own_id) return true;
  // The seconds are truncated first: with a limit of 30, a heartbeat 29.9 seconds old is live and
  // one exactly 30 seconds old is not.
  return node.is_active && whole_seconds_between(node.last_heartbeat, now) < limit_secs;
}

std::vector<db::ClusterNode> live_cluster_nodes(const std::map<std::string, db::ClusterNode>& table,
                                                std::string_view own_id, runtime::SysTime now,
                                                std::int64_t limit_secs) {
  std::vector<db::ClusterNode> out;
  for (const auto& [key, node] : table)
    if (is_live_node(key, node, now, own_id, limit_secs)) out.push_back(node);
  return out;
}

std::vector<std::string> active_stream_names(const server::StreamMap& streams) {
  std::vector<std::string> out;
  for (const auto& [name, handle] : streams.snapshot())
    if (handle && handle->config().is_active) out.push_back(name);
  return out;
}

// An empty `names` makes every assignment stale.
std::vector<std::string> stale_assignment_names(const std::map<std::string, db::StreamAssignment>& assignments,
                                                const std::set<std::string, std::less<>>& names) {
  std::vector<std::string> out;
  for (const auto& [name, assignment] : assignments)
    if (!names.contains(name)) out.push_back(name);
  return out;
}

}  // namespace pelorin::cluster
