#pragma once
// Selection rules over the cluster's tables: this node's active channels, stored
// assignments of channels no longer here, and the live nodes. None changes the
// table it walks. Lists come out ordered by key, so every node that sees the same
// table computes the same list.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/cluster.hpp"
#include "runtime/time_text.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

// Whole seconds from `from` to `to`, truncated toward zero (negative when `from` is later).
std::int64_t whole_seconds_between(runtime::SysTime from, runtime::SysTime to);

// This node's own entry always; another when active and heard from fewer than
// `limit_secs` whole seconds before `now` (a heartbeat in the future counts as live).
bool is_live_node(std::string_view key, const db::ClusterNode& node, runtime::SysTime now, std::string_view own_id,
                  std::int64_t limit_secs);

std::vector<db::ClusterNode> live_cluster_nodes(const std::map<std::string, db::ClusterNode>& table,
                                                std::string_view own_id, runtime::SysTime now,
                                                std::int64_t limit_secs);

// Names of the registered channels whose configuration is active.
std::vector<std::string> active_stream_names(const server::StreamMap& streams);

// Keys of `assignments` that are not in `names`.
std::vector<std::string> stale_assignment_names(const std::map<std::string, db::StreamAssignment>& assignments,
                                                const std::set<std::string, std::less<>>& names);

}  // namespace pelorin::cluster
