#pragma once
// One statistics sample of the host: CPU, memory, disks, network rates, the write
// rates of the archive disks and the server's uptime.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "server/state.hpp"
#include "stats/state.hpp"
#include "stats/system_stats.hpp"

namespace pelorin::stats {

struct SampleContext {
  std::chrono::system_clock::time_point start_time;  // when the server state was built
  std::vector<std::string> archive_paths;
};

// Never fails: a reading that does not work only changes the figure it feeds.
// Cancelling it releases the locks it holds.
runtime::Task<SystemStats> collect_system_stats(std::shared_ptr<StatsState> stats, SampleContext context);
// The server's form: its start time and the archive paths of the current settings.
runtime::Task<SystemStats> collect_system_stats(server::StatePtr state);

// Megabits per second of the bytes counted since the last computation at
// `timestamp_ms`; with less than half a second since `baseline_ms` the mean of the
// history instead. Updates the baseline and the smoothed history.
std::pair<double, double> next_network_rates(std::int64_t& baseline_ms, NetworkRateHistory& history,
                                             std::int64_t timestamp_ms, std::uint64_t received, std::uint64_t sent);

}  // namespace pelorin::stats
