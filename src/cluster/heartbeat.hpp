#pragma once
// The node's own entry in the node table, its load report to the master, the
// master's intake of those reports, and the live-node view.
#include <expected>
#include <string>
#include <vector>

#include "cluster/cluster_manager.hpp"
#include "cluster/messages.hpp"
#include "db/error.hpp"
#include "runtime/task.hpp"

namespace pelorin::cluster {

// One heartbeat cycle: replaces the own entry of the node table, then writes it to
// cluster_nodes on the master, or posts it to the master on another node.
runtime::Task<db::DbResult<void>> send_heartbeat(ManagerPtr manager, config::SettingsPtr settings);

// The own entry and every active node heard from within the node timeout.
runtime::Task<std::vector<db::ClusterNode>> collect_active_nodes(ManagerPtr manager);

// The master's side of a heartbeat: stores the sender as an active cluster_nodes
// row and returns the JSON reply (always for status 200).
runtime::Task<std::string> cluster_heartbeat_handler(ClusterHeartbeatIn heartbeat, config::SettingsPtr settings,
                                                     db::Pool pool);

}  // namespace pelorin::cluster
