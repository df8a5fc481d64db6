#pragma once
// Asking the other nodes: their self-descriptions (peer discovery, which keeps
// the node table fresh) and the state of their channels (status polling).
#include <optional>
#include <string>

#include "cluster/cluster_manager.hpp"

namespace pelorin::cluster {

// One discovery pass over cluster_servers; does nothing while clustering is off.
runtime::Task<void> discover_peers(ManagerPtr manager, config::SettingsPtr settings);

// One polling pass over the active nodes of the table; the number of nodes whose
// answer decoded.
runtime::Task<std::size_t> poll_channel_status(ManagerPtr manager, config::SettingsPtr settings);

}  // namespace pelorin::cluster
