/*
 * Decides which nodes run each active channel, keeps the result in the shared assignment cache
 * and, on the master, also in the database with an event for each change. A delayed first run and
 * a periodic one both go through rebalance_streams, which takes the placement lock and steps back
 * while the master's table is fresh. A run purges stale entries, collects live nodes and active
 * channels, and hands them to the pass for the cluster mode. The load-balancing pass plans on a
 * copy of the cache and writes back only the records that changed.
 */
#include "cluster/assignment.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <new>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/assignment_sync.hpp"
#include "cluster/failover.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/selection.hpp"
#include "runtime/interval.hpp"
#include "runtime/json_record.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

constexpr auto kRebalancePeriod = 30s;
constexpr auto kInitialRebalanceDelay = 8s;
// These two texts are compared with the configured cluster mode and also stored in each record's
// assignment_mode, so changing one affects both the choice of pass and the match with records
// already stored.
constexpr std::string_view kLoadBalancing = "load_balancing";
constexpr std::string_view kReplication = "replication";

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<std::string> node_ids(const std::vector<db::ClusterNode>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.id);
  return ids;
}

db::StreamAssignment make_record(std::string name, std::vector<std::string> nodes, std::string primary,
                                 std::string home, std::string_view mode, runtime::SysTime now) {
  db::StreamAssignment a;
  a.stream_name = std::move(name);
  a.assigned_nodes = std::move(nodes);
  a.primary_node = std::move(primary);
  a.home_node = std::move(home);
  a.assignment_mode = std::string(mode);
  a.created_at = now;
  a.updated_at = now;
  return a;
}

// Only channels gone from the definitions lose their assignment: the registered
// channels stand for them once start-up registered them (the tasks start after that).
runtime::Task<void> purge_stale(ManagerPtr manager) {
  // Until the definitions are loaded, a channel missing from the registry proves nothing, and the
  // purge would take valid assignments with it.
  if (!manager->definitions_loaded) co_return;
  std::set<std::string, std::less<>> local;
  for (auto& name : manager->state->streams->keys()) local.insert(std::move(name));
  std::vector<std::string> stale;
  {
    // The guard lives in this inner block only. drop_assignment below takes the write lock of the
    // same cache and would wait for ever on a read lock still held here.
    auto guard = co_await manager->assignment_cache->lock.read();
    stale = stale_assignment_names(manager->assignment_cache->value, local);
  }
  if (stale.empty()) co_return;
  spdlog::warn("Purging {} stale stream assignments (streams missing locally)", stale.size());
  for (const auto& name : stale) {
    // Only the master touches the table; the other nodes just drop their cached entry.
    if (manager->is_master) {
      auto removed = co_await db::remove_stream_assignment(manager->db.pool, name);
      if (!removed) {
        spdlog::warn("Failed to remove stale assignment for {}: {}", name, removed.error());
        // Skipping the cache removal leaves the name to be found stale again on the next run,
        // which then retries the database.
        continue;
      }
    }
    co_await drop_assignment(manager->assignment_cache, name);
  }
}

runtime::Task<void> load_balancing_pass(ManagerPtr manager, std::vector<std::string> channels,
                                        std::vector<db::ClusterNode> live) {
  const config::SettingsPtr settings = manager->settings();
  if (settings->cluster_servers.empty())
    spdlog::warn("cluster_servers is empty; using active nodes for load_balancing");
  // A channel whose primary died moves by failover, with its event, before this
  // pass could place it elsewhere without one.
  co_await fail_over_dead_primaries(manager, live);

  const std::vector<std::string> live_ids = node_ids(live);
  // Copied after the failover, so that the plan sees the primaries it has just set. Planning on a
  // copy also keeps the cache lock free meanwhile.
  const AssignmentMap current = co_await copy_assignments(manager->assignment_cache);
  std::vector<ChannelToPlace> to_place;
  to_place.reserve(channels.size());
  for (auto& name : channels) {
    std::optional<std::string> pinned;
    // The handle is looked up before the name is moved into to_place. A channel without a handle
    // goes on with no pin and is placed by its old record or by hash.
    if (auto handle = manager->state->streams->get(name); handle && *handle) pinned = (*handle)->config().cluster_node;
    to_place.push_back(ChannelToPlace{std::move(name), std::move(pinned)});
  }
  auto changed = plan_load_balancing(to_place, *settings, live_ids, current, std::chrono::system_clock::now());

  for (auto& record : changed) {
    // The record itself is moved into the cache, so the database row and the event need this copy.
    const db::StreamAssignment stored = record;
    co_await store_assignment(manager->assignment_cache, std::move(record));
    // Every node that plans updates its own cache, but the row and the event come from the master
    // alone; otherwise each node would log the same assignment.
    if (!manager->is_master) continue;
    (void)co_await db::upsert_stream_assignment(manager->db.pool, stored);
    nlohmann::ordered_json details;
    details["home"] = stored.home_node;
    details["mode"] = kLoadBalancing;
    details["node"] = stored.primary_node;
    details["stream"] = stored.stream_name;
    (void)co_await db::log_cluster_event(
        manager->db.pool, manager->cluster_id, stored.primary_node, "stream_assign",
        fmt::format("Stream {} assigned to node {} (home={}) (load_balancing)", stored.stream_name,
                    stored.primary_node, stored.home_node),
        runtime::json::write_compact(details));
  }
  if (!changed.empty()) spdlog::info("Updated {} stream assignments in load_balancing mode", changed.size());
}

runtime::Task<void> replication_pass(ManagerPtr manager, std::vector<std::string> channels,
                                     std::vector<db::ClusterNode> live) {
  const std::vector<std::string> ids = node_ids(live);
  std::size_t updated = 0;
  for (const auto& name : channels) {
    // ids.front() needs a live node, which rebalance_locked makes sure of before it calls this
    // pass. The first live node becomes both primary and home.
    auto record = make_record(name, ids, ids.front(), ids.front(), kReplication, std::chrono::system_clock::now());
    auto old = co_await cached_assignment(manager->assignment_cache, name);
    // The lists are compared in order, so {a, b} against {b, a} counts as a change. The times are
    // left out, since a fresh `now` would make every record differ.
    if (old && old->assigned_nodes == ids && old->assignment_mode == kReplication && old->home_node == ids.front())
      continue;
    const db::StreamAssignment stored = record;
    co_await store_assignment(manager->assignment_cache, std::move(record));
    ++updated;
    if (!manager->is_master) continue;
    (void)co_await db::upsert_stream_assignment(manager->db.pool, stored);
    nlohmann::ordered_json details;
    details["mode"] = kReplication;
    details["nodes"] = ids;
    details["stream"] = name;
    (void)co_await db::log_cluster_event(manager->db.pool, manager->cluster_id, "master", "stream_replicate",
                                         fmt::format("Stream {} replicated to {} nodes", name, ids.size()),
                                         runtime::json::write_compact(details));
  }
  if (updated > 0) spdlog::info("Updated {} stream assignments in replication mode", updated);
}

// Runs with the placement lock held by rebalance_streams. The purge comes before the early
// returns, so stale entries go even when no node is live or no channel is active.
runtime::Task<void> rebalance_locked(ManagerPtr manager) {
  co_await purge_stale(manager);
  std::vector<db::ClusterNode> live = co_await collect_active_nodes(manager);
  if (live.empty()) co_return;
  std::vector<std::string> channels = active_stream_names(*manager->state->streams);
  if (channels.empty()) co_return;
  spdlog::info("Rebalancing {} streams across {} nodes (mode: {})", channels.size(), live.size(),
               manager->cluster_mode);
  if (manager->cluster_mode == kLoadBalancing) {
    co_await load_balancing_pass(manager, std::move(channels), std::move(live));
  } else if (manager->cluster_mode == kReplication) {
    co_await replication_pass(manager, std::move(channels), std::move(live));
  } else {
    spdlog::warn("Unknown cluster mode: {}", manager->cluster_mode);
  }
}

}  // namespace

// Builds a hasher for a single score; a loop over many pairs does better with one
// RendezvousHasher, which fetches the digest once.
std::uint64_t rendezvous_score(std::string_view channel, std::string_view node) {
  RendezvousHasher hasher;
  return hasher.score(channel, node);
}

RendezvousHasher::RendezvousHasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
  // Either call may fail alone, and the destructor does not run for an object whose constructor
  // throws, so both are freed here. The OpenSSL free functions accept null.
  if (!md_ || !ctx_) {
    EVP_MD_free(md_);
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

RendezvousHasher::~RendezvousHasher() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

std::uint64_t RendezvousHasher::score(std::string_view channel, std::string_view node) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  static constexpr char kColon = ':';
  // Each init starts a new digest in the same context, so no state carries over from the previous
  // score.
  EVP_DigestInit_ex2(ctx_, md_, nullptr);
  EVP_DigestUpdate(ctx_, channel.data(), channel.size());
  // Without the separator, channel "ab" on node "c" and channel "a" on node "bc" would hash the
  // same bytes.
  EVP_DigestUpdate(ctx_, &kColon, 1);
  EVP_DigestUpdate(ctx_, node.data(), node.size());
  EVP_DigestFinal_ex(ctx_, md.data(), &len);
  std::uint64_t value = 0;
  // Shifting puts md[0] in the highest byte whatever the machine's byte order, so all nodes
  // compute the same score for a pair.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | md[i];
  return value;
}

// Each score depends on its own pair only, so removing a candidate that did not win leaves the
// choice as it was. Scores 5, 9, 9 pick the third. The result refers into `candidates` and is
// valid only as long as that list.
const std::string& RendezvousHasher::choose(std::string_view channel, const std::vector<std::string>& candidates) {
  std::size_t best = 0;
  std::uint64_t best_score = score(channel, candidates.front());
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const std::uint64_t s = score(channel, candidates[i]);
    if (s >= best_score) {
      best = i;
      best_score = s;
    }
  }
  return candidates[best];
}

std::optional<std::string> configured_home(const std::optional<std::string>& cluster_node,
                                           const config::Settings& settings) {
  if (!cluster_node || runtime::is_blank(*cluster_node)) return std::nullopt;
  const std::string_view value = runtime::trim_unicode_space(*cluster_node);
  // With a blank domain the joined name would be the id and a bare dot, so "n1." would count as
  // n1; the test rules that out.
  const bool with_domain = !runtime::is_blank(settings.cluster_domain);
  for (const auto& server : settings.cluster_servers) {
    if (value == server.id || value == server.address) return server.id;
    if (with_domain && value == server.id + "." + settings.cluster_domain) return server.id;
  }
  if (value == settings.node_id) return settings.node_id;
  // A name that matches nothing is treated like no pin at all, and the channel is placed by the
  // other rules.
  return std::nullopt;
}

std::vector<db::StreamAssignment> plan_load_balancing(const std::vector<ChannelToPlace>& channels,
                                                      const config::Settings& settings,
                                                      const std::vector<std::string>& live_ids,
                                                      const AssignmentMap& current, runtime::SysTime now) {
  std::vector<db::StreamAssignment> changed;
  // RendezvousHasher::choose reads the first candidate unchecked, so an empty list must not get
  // that far.
  if (live_ids.empty()) return changed;
  changed.reserve(channels.size());
  std::vector<std::string> configured_ids;
  configured_ids.reserve(settings.cluster_servers.size());
  for (const auto& server : settings.cluster_servers) configured_ids.push_back(server.id);
  // The configured servers are candidates for a home even when they are down, so a node's outage
  // does not change which home a new channel gets. The live nodes stand in only when none are
  // configured.
  const std::vector<std::string>& candidates = configured_ids.empty() ? live_ids : configured_ids;

  RendezvousHasher hasher;
  for (const auto& channel : channels) {
    const auto old = current.find(channel.name);
    std::optional<std::string> home = configured_home(channel.cluster_node, settings);
    // The pin goes first, then the stored home, then the stored primary, and the hash only for a
    // channel with none of these. That is what makes placement sticky: adding a server moves no
    // channel that already has a home.
    if (!home && old != current.end()) {
      if (!runtime::is_blank(old->second.home_node))
        home = old->second.home_node;
      else if (!runtime::is_blank(old->second.primary_node))
        home = old->second.primary_node;
    }
    std::string target = home ? std::move(*home) : hasher.choose(channel.name, candidates);
    // Away from a dead home a channel stays on the live node it runs on (where the
    // failover put it): choosing anew would move it a second time for nothing.
    std::string primary;
    // With home n1 down and the channel running on n2, the record gets primary n2 and home n1.
    // Once n1 is live again, the next plan finds it in live_ids and moves the channel back.
    if (contains(live_ids, target))
      primary = target;
    else if (old != current.end() && contains(live_ids, old->second.primary_node))
      primary = old->second.primary_node;
    else
      primary = hasher.choose(channel.name, live_ids);
    // An unchanged placement is left out, so its stored times stay and the pass writes no row or
    // event for it.
    if (old != current.end() && old->second.primary_node == primary && old->second.home_node == target) continue;
    changed.push_back(make_record(channel.name, {primary}, primary, std::move(target), kLoadBalancing, now));
  }
  return changed;
}

runtime::Task<std::expected<void, std::string>> rebalance_streams(ManagerPtr manager) {
  // Held until the coroutine ends, so the freshness test and the placement that follows form one
  // step for everyone who takes this lock.
  auto placement = co_await manager->placement_lock->lock();
  // The master's table decides while it comes; this node decides alone only without it.
  if (master_table_fresh(*manager, *manager->settings())) co_return std::expected<void, std::string>{};
  co_await rebalance_locked(manager);
  co_return std::expected<void, std::string>{};
}

// Runs without end: a failed run is logged and the next tick tries again.
runtime::Task<void> rebalance_task(ManagerPtr manager) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kRebalancePeriod);
  for (;;) {
    co_await tick.tick();
    auto done = co_await rebalance_streams(manager);
    if (!done) spdlog::warn("Failed to rebalance streams: {}", done.error());
  }
}

// A single run ahead of the periodic rhythm. It takes the same placement lock as rebalance_task,
// so the two never place channels at the same time.
runtime::Task<void> initial_rebalance_task(ManagerPtr manager) {
  co_await runtime::sleep_for(kInitialRebalanceDelay);
  auto done = co_await rebalance_streams(manager);
  if (!done) spdlog::warn("Initial rebalance failed: {}", done.error());
}

}  // namespace pelorin::cluster
