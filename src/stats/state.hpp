#pragma once
// Stand-in until the system statistics land: the samplers and rate state the
// statistics tasks share, and the three tasks as idle loops.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::stats {

// Sampler placeholders: the real collector keeps its counters here.
struct SystemSampler {};
struct NetworkSampler {};

struct NetworkRateState {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaces;
  std::uint64_t last_received = 0;
  std::uint64_t last_transmitted = 0;
  std::int64_t last_sample_ms = 0;
};

struct NetworkRateHistory {
  std::vector<std::pair<double, double>> samples;
  std::size_t max_samples = 10;
  double smoothing = 0.3;
};

struct DiskCounters {
  std::uint64_t read_sectors = 0;
  std::uint64_t written_sectors = 0;
  std::int64_t sampled_at_ms = 0;
};

struct StatsState {
  std::shared_ptr<server::MutexLocked<SystemSampler>> system = std::make_shared<server::MutexLocked<SystemSampler>>();
  std::shared_ptr<server::MutexLocked<NetworkSampler>> networks = std::make_shared<server::MutexLocked<NetworkSampler>>();
  std::shared_ptr<server::MutexLocked<NetworkRateState>> network_rate_state =
      std::make_shared<server::MutexLocked<NetworkRateState>>();
  std::shared_ptr<server::MutexLocked<NetworkSampler>> network_totals =
      std::make_shared<server::MutexLocked<NetworkSampler>>();
  std::shared_ptr<server::MutexLocked<NetworkRateHistory>> network_rate_history =
      std::make_shared<server::MutexLocked<NetworkRateHistory>>();
  std::shared_ptr<server::MutexLocked<std::map<std::string, DiskCounters>>> disk_io_state =
      std::make_shared<server::MutexLocked<std::map<std::string, DiskCounters>>>();
};

// Stand-ins: they idle for the life of the process.
runtime::Task<void> stats_collection_task(server::StatePtr state);
runtime::Task<void> stats_db_save_task(server::StatePtr state);
runtime::Task<void> stats_status_task(server::StatePtr state);

}  // namespace pelorin::stats
