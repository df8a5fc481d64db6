#pragma once
// This node's cluster manager as start-up creates and fills it. The periodic
// cluster tasks are a stand-in until the cluster subsystem lands.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "db/cluster.hpp"
#include "db/database.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

struct ClusterConfig {
  std::string cluster_id;
  std::string node_id;
  std::string cluster_mode;
  std::uint64_t heartbeat_interval_secs = 30;
  std::uint64_t health_check_interval_secs = 5;
  std::uint64_t node_timeout_secs = 120;
  bool is_master = false;
};

struct ClusterManager {
  ClusterConfig config;
  db::Database db;
  server::StatePtr state;
  std::shared_ptr<server::RwLocked<std::map<std::string, db::ClusterNode>>> nodes =
      std::make_shared<server::RwLocked<std::map<std::string, db::ClusterNode>>>();
  std::shared_ptr<server::RwLocked<std::map<std::string, db::StreamAssignment>>> assignments =
      std::make_shared<server::RwLocked<std::map<std::string, db::StreamAssignment>>>();
};

// Logs its start line and spawns the cluster's periodic tasks (none yet); returns at once.
runtime::Task<void> start_cluster_manager(std::shared_ptr<ClusterManager> manager);

}  // namespace pelorin::cluster
