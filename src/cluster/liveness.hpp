#pragma once
// Marks silent nodes inactive in the node table; on the master also in
// cluster_nodes, with a "node_timeout" event.
#include <string>
#include <vector>

#include "cluster/cluster_manager.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::cluster {

struct StaleNode {
  std::string id;
  bool was_active = false;
  runtime::SysTime last_heartbeat{};
  std::int64_t elapsed_secs = 0;
};

// The nodes other than `own_id` last heard from more than `timeout_secs` whole
// seconds before `now` (exactly the timeout is still in time).
std::vector<StaleNode> stale_nodes(const std::map<std::string, db::ClusterNode>& table, std::string_view own_id,
                                   runtime::SysTime now, std::uint64_t timeout_secs);

// "2025-03-01 12:00:00 UTC", with the fraction of a second when it is not zero.
std::string heartbeat_time_text(runtime::SysTime t);

// One check against `now`.
runtime::Task<void> check_node_timeouts(ManagerPtr manager, runtime::SysTime now);

}  // namespace pelorin::cluster
