#pragma once
// A node other than the master takes the master's stored assignments as its own:
// the master alone decides where a channel runs (its rebalance, failover and the
// administrator's manual assignment), and every node reconciles and redirects by
// that one table, so two nodes never act on two different decisions.
//
// Ownership: `assignments_sync_task` is the only writer of a node's assignment
// cache while the master answers; the node's own rebalance and failover stand
// aside while the master's table is fresh (`master_table_fresh`) and take over
// only when the master has not answered for a while.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "cluster/assignment_cache.hpp"
#include "cluster/cluster_manager.hpp"
#include "cluster/messages.hpp"

namespace pelorin::cluster {

// Notes that the master's table arrived (or, at a node's start, stands in for it) now.
void note_master_table(const ClusterManager& manager);

// One fetch from the master; on success the cache is replaced and the time noted.
runtime::Task<std::expected<void, std::string>> sync_assignments_once(ManagerPtr manager,
                                                                     config::SettingsPtr settings);

// How long the master's last table stands without a new answer.
std::chrono::seconds master_table_lifetime(const config::Settings& settings);

// On a node other than the master: the master's table came within its lifetime.
bool master_table_fresh(const ClusterManager& manager, const config::Settings& settings);

}  // namespace pelorin::cluster
