#pragma once
// Moving load-balanced channels whose primary node is no longer live to the live
// node with the lowest load cost.
#include <expected>
#include <string>
#include <vector>

#include "cluster/cluster_manager.hpp"

namespace pelorin::cluster {

// (cpu + memory) + 10 x streams, in 32-bit floating point.
float load_cost(const db::ClusterNode& node);

// Index of the cheapest node: ties keep the earlier one, a cost that is not a
// number never wins nor loses its place. `live` must not be empty.
std::size_t failover_target(const std::vector<db::ClusterNode>& live);

// Moves one channel; fails with "No active nodes available for failover".
runtime::Task<std::expected<void, std::string>> failover_stream(ManagerPtr manager, std::string stream,
                                                                std::vector<db::ClusterNode> live);

// Fails over every load-balanced channel whose primary is not in `live`. The
// caller holds the manager's placement lock.
runtime::Task<void> fail_over_dead_primaries(ManagerPtr manager, std::vector<db::ClusterNode> live);

// One whole check: live nodes now, under the placement lock.
runtime::Task<std::expected<void, std::string>> check_failover(ManagerPtr manager);

}  // namespace pelorin::cluster
