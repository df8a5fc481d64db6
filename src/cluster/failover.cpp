/*
 * Moves streams whose primary node is no longer live to the live node with the lowest load cost.
 * Every 60 seconds check_failover takes the placement lock, stands aside if the master's table is
 * fresh, and otherwise collects the live nodes and scans the assignment cache. Streams found
 * without a live primary are then failed over one by one, each getting a new cache record. The
 * master also stores the record and an event in the database.
 */
#include "cluster/failover.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cluster/assignment_cache.hpp"
#include "cluster/assignment_sync.hpp"
#include "cluster/heartbeat.hpp"
#include "runtime/interval.hpp"
#include "runtime/json_record.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

constexpr auto kFailoverPeriod = 60s;

bool is_live(const std::vector<db::ClusterNode>& live, std::string_view id) {
  return std::any_of(live.begin(), live.end(), [id](const db::ClusterNode& n) { return n.id == id; });
}

std::size_t count_live(const std::vector<std::string>& ids, const std::vector<db::ClusterNode>& live) {
  std::size_t n = 0;
  for (const auto& id : ids) n += is_live(live, id);
  return n;
}

}  // namespace

float load_cost(const db::ClusterNode& node) {
  // One active stream weighs as much as 10 points of CPU or memory: 30 CPU, 40 memory and 2
  // streams cost 90, so a node at 50 and 35 with no streams is cheaper at 85.
  return (node.load_cpu + node.load_memory) + 10.0f * static_cast<float>(node.active_streams);
}

// The list must not be empty, since front() is read at once; failover_stream checks this first. On
// equal cost the earlier node stays, because only a strictly lower cost replaces it.
std::size_t failover_target(const std::vector<db::ClusterNode>& live) {
  std::size_t best = 0;
  float best_cost = load_cost(live.front());
  for (std::size_t i = 1; i < live.size(); ++i) {
    const float cost = load_cost(live[i]);
    // A comparison with NaN is false either way: a NaN never wins nor gets replaced.
    if (cost < best_cost) {
      best = i;
      best_cost = cost;
    }
  }
  return best;
}

runtime::Task<std::expected<void, std::string>> failover_stream(ManagerPtr manager, std::string stream,
                                                                std::vector<db::ClusterNode> live) {
  if (live.empty()) co_return std::unexpected(std::string("No active nodes available for failover"));
  const std::string target = live[failover_target(live)].id;
  std::string home = target;
  if (auto old = co_await cached_assignment(manager->assignment_cache, stream)) {
    // The home survives repeated moves: a stream homed on A and running on B goes to C when B
    // dies, and its home remains A. With a blank home the old primary becomes the home, and with
    // no earlier assignment the target does.
    home = runtime::is_blank(old->home_node) ? old->primary_node : old->home_node;
  }
  const auto now = std::chrono::system_clock::now();
  db::StreamAssignment record;
  record.stream_name = stream;
  record.assigned_nodes = {target};
  record.primary_node = target;
  record.home_node = home;
  record.assignment_mode = manager->cluster_mode;
  record.created_at = now;
  record.updated_at = now;
  // Copied because the next line moves the record into the cache, while the master still needs it
  // for the database.
  const db::StreamAssignment stored = record;
  co_await store_assignment(manager->assignment_cache, std::move(record));
  // On another node the change stays in its own cache, and the next successful assignment sync
  // replaces it with the master's table.
  if (manager->is_master) {
    (void)co_await db::upsert_stream_assignment(manager->db.pool, stored);
    nlohmann::ordered_json details;
    details["new_node"] = target;
    details["reason"] = "node_failure";
    details["stream"] = stream;
    (void)co_await db::log_cluster_event(manager->db.pool, manager->cluster_id, target, "stream_failover",
                                         fmt::format("Stream {} failed over to node {}", stream, target),
                                         runtime::json::write_compact(details));
  }
  spdlog::info("Stream {} failed over to node {}", stream, target);
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> fail_over_dead_primaries(ManagerPtr manager, std::vector<db::ClusterNode> live) {
  // Names are collected first and handled after the block ends, so the map is not changed while it
  // is iterated and the read lock is not held during the failovers.
  std::vector<std::string> failing;
  {
    auto guard = co_await manager->assignment_cache->lock.read();
    for (const auto& [name, a] : manager->assignment_cache->value) {
      // Only load_balancing streams are moved. For replication the live nodes are merely counted
      // for a debug line, and other modes are passed over.
      if (a.assignment_mode == "load_balancing") {
        if (!is_live(live, a.primary_node)) failing.push_back(name);
      } else if (a.assignment_mode == "replication") {
        const std::size_t up = count_live(a.assigned_nodes, live);
        if (up < a.assigned_nodes.size())
          spdlog::debug("Stream {} has {}/{} nodes active", name, up, a.assigned_nodes.size());
      }
    }
  }
  if (failing.empty()) co_return;
  spdlog::info("Initiating failover for {} streams", failing.size());
  for (const auto& name : failing) {
    auto moved = co_await failover_stream(manager, name, live);
    // One failure does not stop the rest. With no live node at all, each stream ends here and
    // keeps its old assignment.
    if (!moved) spdlog::error("Failed to failover stream {}: {}", name, moved.error());
  }
}

runtime::Task<std::expected<void, std::string>> check_failover(ManagerPtr manager) {
  // The guard must stay a named variable: it holds the lock until the coroutine returns, so scan
  // and moves form one step against rebalancing.
  auto placement = co_await manager->placement_lock->lock();
  // Judged after the lock is obtained, since the master's table may arrive during the wait. The
  // temporary settings pointer lives to the end of the condition, which covers the reference
  // passed in.
  if (master_table_fresh(*manager, *manager->settings())) co_return std::expected<void, std::string>{};
  std::vector<db::ClusterNode> live = co_await collect_active_nodes(manager);
  co_await fail_over_dead_primaries(manager, std::move(live));
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> failover_task(ManagerPtr manager) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kFailoverPeriod);
  for (;;) {
    co_await tick.tick();
    auto done = co_await check_failover(manager);
    if (!done) spdlog::warn("Failed to check failover: {}", done.error());
  }
}

}  // namespace pelorin::cluster
