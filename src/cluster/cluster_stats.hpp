#pragma once
// The master's history of cluster size and load, one cluster_stats row a pass.
#include <optional>

#include "cluster/cluster_manager.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::cluster {

// The row for the node table as it stands; nullopt when no node is active.
std::optional<db::ClusterStatsRow> summarize_nodes(const std::map<std::string, db::ClusterNode>& table,
                                                   const std::string& cluster_id, const std::string& mode,
                                                   runtime::SysTime now);

// One pass: writes the row (the table's read lock held meanwhile) and logs it.
runtime::Task<db::DbResult<void>> collect_cluster_stats(ManagerPtr manager);

}  // namespace pelorin::cluster
