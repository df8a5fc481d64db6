#pragma once
// The shared objects of the statistics tasks: the sampler's host readings and rate
// state, the newest sample and the tasks' counters. One StatsState belongs to the
// server state, so a process has exactly one of each.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/settings_store.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "stats/system_stats.hpp"

namespace pelorin::stats {

// The counters of the aggregate `cpu` line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  bool operator==(const CpuTimes&) const = default;
};

// The last /proc/stat reading on a virtual machine and the usage worked out from it.
struct PrevCpuSample {
  std::optional<CpuTimes> cpu_times;
  std::optional<std::chrono::steady_clock::time_point> taken_at;
  float last_usage = 0.0f;
};

// Where the host is read and the previous CPU reading. The lock is a blocking one,
// held only inside the blocking job that reads /proc/stat.
// The disk space reading in flight, if any (defined with the host readings).
class DiskSpaceFlight;

struct SystemSampler {
  std::filesystem::path root = "/";  // "/" on a real host; a fixture tree in tests
  // One disk space reading at a time, made at the first sample.
  std::once_flag disk_space_made;
  std::shared_ptr<DiskSpaceFlight> disk_space;
  std::mutex prev_cpu_lock;
  PrevCpuSample prev_cpu;
  // The ordinary host's two readings 100 ms apart go through this when set (read
  // root/proc/stat otherwise): a test changes the counters right after a reading.
  std::function<std::expected<CpuTimes, std::string>(const std::filesystem::path&)> read_cpu_times;
  // What the DMI name and /proc/cpuinfo say of a hypervisor, read at the first sample:
  // building /proc/cpuinfo costs the kernel more than the rest of a sample.
  std::once_flag hardware_read;
  bool virtual_hardware = false;
};

// One interface of the network table: its counters at the last refresh and the
// bytes moved between the two last refreshes.
struct InterfaceCounters {
  std::uint64_t total_received = 0;
  std::uint64_t total_sent = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct NetworkSampler {
  std::map<std::string, InterfaceCounters> interfaces;
};

struct NetworkRateHistory {
  std::deque<std::pair<double, double>> entries;  // (received, sent) Mbit/s, oldest first
  std::size_t max_entries = 10;
  double alpha = 0.3;
};

// Device name of /proc/diskstats -> (writes completed, UNIX seconds of that reading).
using DiskWriteBaseline = std::map<std::string, std::pair<std::uint64_t, std::int64_t>>;

struct StatsCounters {
  std::atomic<std::uint64_t> collections{0};
  std::atomic<std::uint64_t> db_saves{0};
  std::atomic<std::uint64_t> cache_updates{0};
  std::atomic<std::uint64_t> last_collection_time{0};  // UNIX milliseconds
  std::atomic<std::uint64_t> last_db_save_time{0};     // UNIX milliseconds
  std::atomic<std::uint64_t> collection_errors{0};
  std::atomic<std::uint64_t> db_errors{0};
  // UNIX milliseconds when the tasks' state was made: before a first collection or
  // save, the stall warnings count from here (0: from the epoch).
  std::atomic<std::uint64_t> started_time{0};
};

// The newest sample behind a blocking lock that nobody holds across a suspension.
struct StatsCache {
  std::mutex lock;
  std::optional<SystemStats> sample;
};

// A save the save task stopped waiting for: its statement goes on until the database
// answers. Until it ends the next cycles start no other save, so saves cannot pile up
// behind a database that does not answer.
struct AbandonedSave {
  std::atomic<bool> running{false};
  std::atomic<std::int64_t> sample_timestamp{0};
};

struct StatsState {
  SystemSampler system;
  server::MutexLocked<NetworkSampler> networks;
  server::MutexLocked<std::int64_t> network_baseline;  // UNIX ms of the last rate computation
  server::MutexLocked<NetworkRateHistory> network_rate_history;
  server::MutexLocked<DiskWriteBaseline> disk_write_baseline;
  StatsCache cache;
  StatsCounters counters;
  AbandonedSave abandoned_save;
  // Where the sampler finds the current settings (get_settings in production).
  std::function<config::SettingsPtr()> settings_source;
};

// A state reading the host below `root` and the settings from get_settings: the
// network table refreshed once and the rate baseline set to `built_at_ms`. The
// first refresh runs on the blocking pool.
runtime::Task<std::shared_ptr<StatsState>> make_stats_state(std::filesystem::path root, std::int64_t built_at_ms);

// The three tasks, started with the server state and never stopped.
runtime::Task<void> stats_collection_task(server::StatePtr state);
runtime::Task<void> stats_db_save_task(server::StatePtr state);
runtime::Task<void> stats_status_task(server::StatePtr state);

}  // namespace pelorin::stats
