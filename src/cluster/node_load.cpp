/*
 * Supplies the numbers a node reports about itself and the pause between reports.
 * collect_system_metrics measures the host directly and blocks, whereas current_figures copies the
 * latest stored sample and so suits a coroutine.
 */
#include "cluster/node_load.hpp"

#include <algorithm>
#include <thread>

#include "stats/host.hpp"
#include "viewer/session_store.hpp"

namespace pelorin::cluster {

std::chrono::seconds report_pause(const config::Settings& settings) {
  // A year at most, so the pause never overflows the clock.
  constexpr std::uint64_t longest = 365ull * 24 * 3600;
  // 0 becomes 1 second, and anything above 31,536,000 becomes that.
  return std::chrono::seconds(std::clamp<std::uint64_t>(settings.load_report_interval, 1, longest));
}

SystemMetrics collect_system_metrics(const std::string& root) {
  SystemMetrics m;
  auto before = stats::read_cpu_times(root);
  // CPU use is the difference between two readings, hence the wait. If either reading fails,
  // cpu_percent stays 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = stats::read_cpu_times(root);
  if (before && after) m.cpu_percent = stats::usage_between(*before, *after);
  auto memory = stats::read_memory(root);
  m.memory_total_bytes = memory.total;
  // The values are unsigned, so available above total would wrap to a huge number; it counts as 0
  // used.
  m.memory_used_bytes = memory.total > memory.available ? memory.total - memory.available : 0;
  m.memory_percent = memory.total == 0 ? 0.0f
                                       : static_cast<float>(m.memory_used_bytes) /
                                             static_cast<float>(m.memory_total_bytes) * 100.0f;
  return m;
}

std::uint32_t session_count() { return static_cast<std::uint32_t>(viewer::sessions().size()); }

runtime::Task<NodeFigures> current_figures(server::StatePtr state, std::string node_id, std::string address,
                                           std::uint16_t port, bool is_master) {
  NodeFigures f;
  {
    // The read lock covers only the two load values and is released before the rest is filled in.
    auto guard = co_await state->load_sample->lock.read();
    f.load_cpu = state->load_sample->value.cpu_usage;
    f.load_memory = state->load_sample->value.memory_usage_percent;
  }
  f.node_id = std::move(node_id);
  f.address = std::move(address);
  f.port = port;
  f.is_master = is_master;
  f.active_streams = static_cast<std::uint32_t>(state->streams->size());
  f.active_clients = session_count();
  co_return f;
}

}  // namespace pelorin::cluster
