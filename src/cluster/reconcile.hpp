#pragma once
// Starting the always-running channels that belong to this node and stopping
// those that belong to another.
#include <string>

#include "cluster/assignment_cache.hpp"
#include "config/settings.hpp"
#include "config/stream_config.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

// Whether `channel` belongs to this node. In load-balancing mode: its cached
// assignment's primary is this node; without one, its cluster_node names this node
// (by id, address or id.cluster_domain), and without that only the master runs it.
// In any other mode: its cluster_node names this node, or every node runs it when
// it has none. cluster_node is read trimmed, blank as none, as the placement does.
bool belongs_here(const config::StreamConfig& channel, const config::Settings& settings,
                  const AssignmentMap& assignments);

// One pass over state.streams; does nothing while clustering is off.
runtime::Task<void> reconcile_local_streams(server::StatePtr state, config::SettingsPtr settings,
                                            SharedAssignments assignments);

}  // namespace pelorin::cluster
