#pragma once
// The one record through which routes, handlers and background tasks reach the
// running channels, caches, outgoing clients, database and statistics. Built once
// at start-up; copies share every member.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_store.hpp"
#include "db/cluster.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/concurrent_map.hpp"
#include "runtime/sync.hpp"

namespace pelorin::channel {
struct StreamHandle;     // one channel's handle (channel/stream_handle.hpp)
struct StatsMessage;     // statistics message of a channel (channel/stats.hpp)
struct StreamCacheEntry; // per-channel segment summary (channel/stats.hpp)
}  // namespace pelorin::channel
namespace pelorin::stats {
struct StatsState;       // samplers and rate state of the statistics tasks (stats/state.hpp)
}
namespace pelorin::archive {
struct ProxyState;       // the remote-archive proxy's shared members (archive/proxy_state.hpp)
}

namespace pelorin::server {

// A value behind an asynchronous read-write lock, shared by reference.
template <class T>
struct RwLocked {
  runtime::AsyncRwLock lock;
  T value{};
};

template <class T>
struct MutexLocked {
  runtime::AsyncMutex lock;
  T value{};
};

struct HttpClients {
  http::Client source_client;
  http::Client api_client;
  http::Client internal_client;
  // The archive proxy's client toward upstream archives; unset only in tests that need none.
  std::optional<http::Client> archive_proxy;
};

struct LoadSample {
  std::uint64_t used_memory = 0;
  std::uint64_t total_memory = 0;
  std::int64_t sampled_at_ms = 0;
  float cpu_usage = 0;
  float memory_usage_percent = 0;
};

struct TrafficStats {
  std::uint64_t total_incoming_bytes = 0;
  std::uint64_t total_outgoing_bytes = 0;
  double incoming_rate_mbps = 0;
  double outgoing_rate_mbps = 0;
  std::chrono::system_clock::time_point session_start_time;
  std::chrono::system_clock::time_point last_updated;
};

using StreamMap = runtime::ConcurrentMap<std::shared_ptr<channel::StreamHandle>>;

struct ServerState {
  std::shared_ptr<StreamMap> streams;
  std::shared_ptr<RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>> stream_cache;
  config::SettingsPtr settings;
  std::shared_ptr<HttpClients> http_clients;
  // System, network and disk samplers with their rate state (statistics tasks).
  std::shared_ptr<stats::StatsState> stats;
  std::shared_ptr<RwLocked<LoadSample>> load_sample;
  db::Pool pool;
  std::shared_ptr<db::Database> db;
  // assignment_cache: channel name -> its assignment, shared with the cluster manager.
  std::shared_ptr<RwLocked<std::map<std::string, db::StreamAssignment>>> stream_assignments;
  // known_nodes: the cluster manager's node table, so requests can tell which nodes are live.
  std::shared_ptr<RwLocked<std::map<std::string, db::ClusterNode>>> known_nodes;
  std::shared_ptr<runtime::Broadcast<channel::StatsMessage>> stats_tx;
  // Keeps one receiver alive so sends on stats_tx never find the channel empty of receivers.
  std::shared_ptr<MutexLocked<runtime::BroadcastReceiver<channel::StatsMessage>>> stats_rx;
  std::shared_ptr<archive::ProxyState> archive_proxy;
  std::shared_ptr<RwLocked<std::vector<std::string>>> shared_list;
  std::shared_ptr<MutexLocked<bool>> shared_flag;
  std::shared_ptr<std::atomic<std::uint64_t>> total_incoming_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> total_outgoing_bytes;
  std::shared_ptr<RwLocked<TrafficStats>> traffic;
  std::shared_ptr<std::atomic<std::int64_t>> started_at;
  std::shared_ptr<const std::string> system_token;
  // Keys the tokens issued to viewers that came without one (unset: plain random ones).
  std::shared_ptr<const std::string> issued_token_key;
  std::chrono::system_clock::time_point start_time;
};

using StatePtr = std::shared_ptr<const ServerState>;

}  // namespace pelorin::server
