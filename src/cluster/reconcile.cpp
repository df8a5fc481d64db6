#include "cluster/reconcile.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "cluster/cluster_manager.hpp"
#include "runtime/interval.hpp"
#include "runtime/text.hpp"
#include "runtime/unicode_space.hpp"
#include "server/channel_start.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

constexpr auto kReconcilePeriod = 5s;

// None, or Some("value") with quotes and backslashes escaped.
std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string escaped = runtime::replace_all(*value, "\\", "\\\\");
  escaped = runtime::replace_all(escaped, "\"", "\\\"");
  return "Some(\"" + escaped + "\")";
}

}  // namespace

bool belongs_here(const config::StreamConfig& channel, const config::Settings& settings,
                  const AssignmentMap& assignments) {
  const bool pinned = channel.cluster_node && !runtime::is_blank(*channel.cluster_node);
  const bool balanced = settings.cluster_mode == "load_balancing";
  auto it = balanced ? assignments.find(channel.name) : assignments.end();
  // In load-balancing mode the assignment decides, pinned or not: the placement made
  // it from the same trimmed cluster_node, so the two can never disagree.
  if (it != assignments.end()) return it->second.primary_node == settings.node_id;
  if (pinned) return server::assigned_to_this_node(channel.cluster_node, settings);
  if (!balanced) return true;
  return settings.cluster_enabled_master;
}

runtime::Task<void> reconcile_local_streams(server::StatePtr state, config::SettingsPtr settings,
                                            SharedAssignments assignments) {
  if (!settings->cluster_enabled) co_return;
  const AssignmentMap placed = co_await copy_assignments(assignments);
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& [name, handle] : state->streams->snapshot()) {
    if (!handle) continue;
    const config::StreamConfig channel = handle->config();
    if (channel.status != "always_active" || !channel.is_active) continue;
    const bool here = belongs_here(channel, *settings, placed);
    const bool stopped = handle->stopped();
    if (here && stopped) {
      spdlog::info("Starting stream {} on node {} (cluster_node={})", name, settings->node_id,
                   debug_form(channel.cluster_node));
      handle->stop_tx.send(true);
      // The runner waits for a previous run of the channel to end and refuses a
      // second one, so a start here never makes two runners.
      channel::spawn_run_stream(ex, state, name);
    } else if (!here && !stopped) {
      spdlog::info("Stopping stream {} on node {} (assigned to another node)", name, settings->node_id);
      handle->stop_tx.send(true);
    }
  }
}

runtime::Task<void> reconcile_local_streams_task(ManagerPtr manager) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kReconcilePeriod);
  for (;;) {
    co_await tick.tick();
    co_await reconcile_local_streams(manager->state, manager->settings(), manager->assignment_cache);
  }
}

}  // namespace pelorin::cluster
