/*
 * Logs one start line with the node's id and ends without spawning any task.
 */
#include "cluster/cluster_manager.hpp"

#include <spdlog/spdlog.h>

namespace pelorin::cluster {

runtime::Task<void> start_cluster_manager(std::shared_ptr<ClusterManager> manager) {
  spdlog::info("Starting cluster manager for node {}", manager->config.node_id);
  co_return;
}

}  // namespace pelorin::cluster
