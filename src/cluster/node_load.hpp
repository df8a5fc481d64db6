#pragma once
// This node's load and counts, as the heartbeat and the node-info reply carry them,
// and the pause of the tasks that repeat every load report interval.
#include <chrono>
#include <cstdint>
#include <string>

#include "cluster/messages.hpp"
#include "config/settings_store.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

// load_report_interval in seconds, 0 counting as 1.
std::chrono::seconds report_pause(const config::Settings& settings);

struct SystemMetrics {
  float cpu_percent = 0.0f;
  float memory_percent = 0.0f;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
};

// One fresh sample of the host below `root` ("/" on a real host); blocks for a
// short CPU measuring window.
SystemMetrics collect_system_metrics(const std::string& root = "/");

// Number of viewer sessions this node holds.
std::uint32_t session_count();

// The node's figures now: loads from the latest metrics sample, counts of
// registered channels and viewer sessions.
runtime::Task<NodeFigures> current_figures(server::StatePtr state, std::string node_id, std::string address,
                                           std::uint16_t port, bool is_master);

}  // namespace pelorin::cluster
