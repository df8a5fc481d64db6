/*
 * Takes one sample of the host's CPU, memory, disk, network and archive writes. The overload
 * taking the server state gathers the settings and start time, moves the traffic rates on, then
 * calls the other, which does the work step by step. Blocking reads run through spawn_blocking
 * while the coroutine waits. Network and archive rates are differences from earlier samples, so
 * the tables and baselines in StatsState are updated under their locks.
 */
#include "stats/sampler.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/blocking.hpp"
#include "runtime/saturating.hpp"
#include "runtime/time_text.hpp"
#include "stats/host.hpp"
#include "stats/traffic_rates.hpp"

namespace pelorin::stats {

namespace {

using namespace std::chrono_literals;

// The jobs below only read the host; every change to the shared objects happens in
// the coroutine while it holds their locks, so a sample abandoned at its time
// limit leaves no job writing behind it.

auto vm_cpu_job(std::shared_ptr<StatsState> stats) {
  // Holding the shared pointer keeps the sampler alive even if the sample that started this job is
  // gone. The hardware is looked at once, but the steal counter is checked on each run, so a host
  // can still turn out to be virtual later. nullopt sends cpu_usage to its two-reading method.
  return [stats]() -> std::optional<float> {
    auto& system = stats->system;
    std::call_once(system.hardware_read, [&] { system.virtual_hardware = virtual_hardware(system.root); });
    if (!is_virtual_machine(system.virtual_hardware, system.root)) return std::nullopt;
    return virtual_machine_cpu_usage(stats->system, std::chrono::steady_clock::now());
  };
}

auto cpu_times_job(const std::shared_ptr<StatsState>& stats) {
  // Root and reader are copied, so the job does not touch the shared state. A reader set in the
  // sampler takes the place of the /proc/stat one.
  return [root = stats->system.root, reader = stats->system.read_cpu_times] {
    return reader ? reader(root) : read_cpu_times(root);
  };
}

auto memory_job(Path root) {
  return [root] { return read_memory(root); };
}

auto interfaces_job(Path root) {
  return [root] { return read_interface_counters(root); };
}

auto archive_job(Path root, std::vector<std::string> paths) {
  return [root, paths = std::move(paths)] { return read_archive_disks(root, paths); };
}

std::int64_t unix_ms_now() { return runtime::unix_millis(std::chrono::system_clock::now()); }

runtime::Task<float> cpu_usage(std::shared_ptr<StatsState> stats) {
  auto vm = vm_cpu_job(stats);
  // A virtual machine is measured against the reading kept from before, so it skips the 100 ms
  // wait.
  if (auto usage = co_await runtime::spawn_blocking(std::move(vm))) co_return *usage;
  // An ordinary host: the usage over a 100 ms interval.
  auto first_job = cpu_times_job(stats);
  auto first = co_await runtime::spawn_blocking(std::move(first_job));
  co_await runtime::sleep_for(100ms);
  auto second_job = cpu_times_job(stats);
  auto second = co_await runtime::spawn_blocking(std::move(second_job));
  // If either reading failed there is no interval to measure, and the usage is reported as 0.
  if (!first || !second) co_return 0.0f;
  co_return usage_between(*first, *second);
}

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

}  // namespace

std::pair<double, double> next_network_rates(std::int64_t& baseline_ms, NetworkRateHistory& history,
                                             std::int64_t timestamp_ms, std::uint64_t received, std::uint64_t sent) {
  // Milliseconds to seconds. A clock set back makes this negative, which ends in the averaging
  // branch below and not in a negative rate.
  double elapsed = static_cast<double>(runtime::saturating_sub(timestamp_ms, baseline_ms)) / 1000.0;
  if (elapsed >= 0.5) {
    // Bytes to megabits per second: 1,000,000 bytes over 2 s give 1,000,000 / 2 × 8 / 1,000,000 =
    // 4.
    std::pair<double, double> rate{static_cast<double>(received) / elapsed * 8.0 / 1'000'000.0,
                                   static_cast<double>(sent) / elapsed * 8.0 / 1'000'000.0};
    history.entries.push_back(rate);
    // One entry is added per call, so dropping one is enough. max_entries must be at least 1,
    // because back() is read below.
    if (history.entries.size() > history.max_entries) history.entries.pop_front();
    if (history.entries.size() >= 2) {
      auto& newest = history.entries.back();
      const auto& before = history.entries[history.entries.size() - 2];
      // The entry before is itself smoothed, so older rates fade out gradually. With an alpha of
      // 0.25, a new rate of 4 after 2 is stored as 0.25 × 4 + 0.75 × 2 = 2.5.
      newest.first = history.alpha * newest.first + (1.0 - history.alpha) * before.first;
      newest.second = history.alpha * newest.second + (1.0 - history.alpha) * before.second;
    }
    baseline_ms = timestamp_ms;
    return history.entries.back();
  }
  // Under half a second is too short for a new rate, so the mean of the kept ones is returned, or
  // 0 when there are none.
  if (history.entries.empty()) return {0.0, 0.0};
  double in = 0, out = 0;
  for (const auto& [r, s] : history.entries) {
    in += r;
    out += s;
  }
  auto n = static_cast<double>(history.entries.size());
  return {in / n, out / n};
}

runtime::Task<SystemStats> collect_system_stats(std::shared_ptr<StatsState> stats, SampleContext context) {
  SystemStats s;
  const Path root = stats->system.root;
  s.cpu_usage = co_await cpu_usage(stats);

  auto mem_job = memory_job(root);
  MemoryFigures memory = co_await runtime::spawn_blocking(std::move(mem_job));
  s.memory_total = memory.total;
  // Stops at 0 should more memory be reported available than in total.
  s.memory_used = runtime::saturating_sub(memory.total, memory.available);

  // Before any lock is taken: a reading that hangs (a dead mount) holds this sample
  // only, and the next samples, finding it out, use the last figures.
  std::call_once(stats->system.disk_space_made,
                 [&] { if (!stats->system.disk_space) stats->system.disk_space = std::make_shared<DiskSpaceFlight>(); });
  // Fetched first as the fallback: start gives no job while a reading is still out, and then these
  // figures stand.
  DiskSpace space = stats->system.disk_space->last();
  if (auto space_job = stats->system.disk_space->start(root)) space = co_await runtime::spawn_blocking(std::move(*space_job));
  s.disk_total = space.total;
  s.disk_used = space.used;

  // Taken before the counters are read, so that samples running together refresh the table in the
  // order of their readings; an older reading arriving late would look like counters going back.
  // The lock order is networks, network_baseline, network_rate_history, disk_write_baseline, and
  // code holding several of them must keep to it to avoid a deadlock.
  auto networks = co_await stats->networks.lock.lock();
  auto counters_job = interfaces_job(root);
  auto counters = co_await runtime::spawn_blocking(std::move(counters_job));
  refresh_network_table(stats->networks.value, counters);
  std::uint64_t received = 0, sent = 0;
  for (const auto& [name, c] : stats->networks.value.interfaces) {
    if (!interface_counted(name, c.received, c.sent)) continue;
    received = runtime::saturating_add(received, c.received);
    sent = runtime::saturating_add(sent, c.sent);
  }

  // Taken right after the counters, before waiting for further locks, since it also serves as the
  // end of the interval for the network rates.
  s.timestamp = unix_ms_now();

  auto baseline = co_await stats->network_baseline.lock.lock();
  {
    auto history = co_await stats->network_rate_history.lock.lock();
    std::tie(s.network_in, s.network_out) = next_network_rates(stats->network_baseline.value,
                                                                stats->network_rate_history.value, s.timestamp,
                                                                received, sent);
  }

  // Held across the reading because archive_write_rates compares with this baseline and updates it
  // in place.
  auto disk_baseline = co_await stats->disk_write_baseline.lock.lock();
  std::int64_t now_s = runtime::unix_seconds(std::chrono::system_clock::now());
  auto disks_job = archive_job(root, std::move(context.archive_paths));
  ArchiveDiskReading reading = co_await runtime::spawn_blocking(std::move(disks_job));
  s.disk_archive_ops = archive_write_rates(reading, stats->disk_write_baseline.value, now_s);

  // Wall clock time, so setting the system clock shifts the uptime.
  s.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - context.start_time)
                 .count();

  if (s.cpu_usage > 100.0f) {
    spdlog::warn("CPU usage capped at 100% (was {:.2f}%)", s.cpu_usage);
    s.cpu_usage = 100.0f;
  } else {
    spdlog::debug("Stats collected: CPU={:.2f}%, Memory={:.1f}GB/{:.1f}GB, Disk={:.1f}GB/{:.1f}GB", s.cpu_usage,
                  gib(s.memory_used), gib(s.memory_total), gib(s.disk_used), gib(s.disk_total));
  }
  disk_baseline.unlock();
  baseline.unlock();
  networks.unlock();
  co_return s;
}

runtime::Task<SystemStats> collect_system_stats(server::StatePtr state) {
  SampleContext context;
  context.start_time = state->start_time;
  // Without a settings source, or when it yields nothing, the archive paths stay empty and the
  // rest of the sample is still taken.
  if (state->stats->settings_source)
    if (auto settings = state->stats->settings_source()) context.archive_paths = settings->archive_path;
  // Each sample moves the traffic rates on too, so they cover the last seconds and not
  // the time since somebody last asked.
  (void)co_await current_traffic_rates(*state);
  co_return co_await collect_system_stats(state->stats, std::move(context));
}

}  // namespace pelorin::stats
