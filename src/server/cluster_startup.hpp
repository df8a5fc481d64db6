#pragma once
// Creation of this node's cluster manager at start-up.
#include <expected>
#include <memory>
#include <string>

#include "cluster/cluster_manager.hpp"
#include "config/settings.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::server {

// Adds `home_node` to stream_assignments when missing (filled from primary_node),
// all in one transaction.
runtime::Task<db::DbResult<void>> migrate_stream_assignments(db::Pool pool);

// Migrates, registers this node and its peers, logs "node_register" and loads the
// stored assignments. The error is the first failed step's.
runtime::Task<std::expected<std::shared_ptr<cluster::ClusterManager>, db::DbError>> init_cluster_manager(
    config::SettingsPtr settings, StatePtr state);

}  // namespace pelorin::server
