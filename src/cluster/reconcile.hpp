#pragma once
// Starting the always-running channels that belong to this node and stopping
// those that belong to another.
#include <string>

#include "cluster/assignment_cache.hpp"
#include "config/settings.hpp"
#include "config/stream_config.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

// Whether `channel` belongs to this node: its cluster_node names this node (by
// id, address or id.cluster_domain); else, in load-balancing mode, its cached
// assignment's primary is this node (without one, only the master runs it);
// else (replication) every node runs it.
bool belongs_here(const config::StreamConfig& channel, const config::Settings& settings,
                  const AssignmentMap& assignments);

// One pass over state.streams; does nothing while clustering is off.
runtime::Task<void> reconcile_local_streams(server::StatePtr state, config::SettingsPtr settings,
                                            SharedAssignments assignments);

}  // namespace pelorin::cluster
