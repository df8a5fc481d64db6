/*
 * Builds the JSON reply to a system statistics request from several live sources: the newest
 * cached sample, the session store, the channel maps, the traffic totals and the task counters.
 * The handler first copies the sample under its lock, then gathers the counts and rates,
 * suspending where it needs the channel cache, and last writes everything in one pass. The sources
 * are read one after another, so the figures need not belong to the same instant.
 */
#include "stats/system_stats_handler.hpp"

#include <spdlog/spdlog.h>

#include "channel/stats.hpp"
#include "channel/stream_handle.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"
#include "stats/state.hpp"
#include "stats/traffic_rates.hpp"
#include "viewer/session_store.hpp"

namespace pelorin::stats {

namespace {

// Returns a copy, so the blocking lock is released before the handler first suspends.
std::optional<SystemStats> cached_sample(StatsCache& cache) {
  std::lock_guard lock(cache.lock);
  return cache.sample;
}

// A null total counts as 0.
std::uint64_t load(const std::shared_ptr<std::atomic<std::uint64_t>>& total) { return total ? total->load() : 0; }

std::uint64_t active_sessions() {
  std::uint64_t n = 0;
  viewer::sessions().for_each([&](const viewer::ViewerSession& s) {
    if (s.active) ++n;
  });
  return n;
}

// The connection status decides when it is one of the six words tested here. Anything else, an
// empty status included, falls back to the channel's configuration, which must say "always_active"
// and be switched on; a channel that cannot be found is not active.
bool counts_as_active(const server::StreamMap& streams, const std::string& name, const std::string& connection) {
  if (connection == "active" || connection == "buffering" || connection == "connecting") return true;
  if (connection == "error" || connection == "stopped" || connection == "inactive") return false;
  auto handle = streams.get(name);
  if (!handle || !*handle) return false;
  auto config = (*handle)->config();
  return config.status == "always_active" && config.is_active;
}

runtime::Task<std::uint64_t> active_streams(server::StatePtr state) {
  std::uint64_t n = 0;
  if (!state->stream_cache || !state->streams) co_return n;
  auto guard = co_await state->stream_cache->lock.read();
  for (const auto& [name, entry] : state->stream_cache->value) {
    // A cache entry counts only if the stream map also has its channel, so a name left over in the
    // cache does not raise the figure.
    if (!entry || !state->streams->contains(name)) continue;
    if (counts_as_active(*state->streams, name, entry->connection_status)) ++n;
  }
  co_return n;
}

// Writes into an object the caller has opened. Its keys sort between "active_streams" and
// "stats_system", so the call has to stay between those two.
void write_sample_figures(runtime::json::Writer& w, const SystemStats& s) {
  w.key("cpu_usage");
  w.floating(static_cast<double>(s.cpu_usage));
  w.key("disk_archive_ops");
  write_archive_ops(w, s.disk_archive_ops);
  w.key("disk_total");
  w.unsigned_integer(s.disk_total);
  w.key("disk_used");
  w.unsigned_integer(s.disk_used);
  w.key("memory_total");
  w.unsigned_integer(s.memory_total);
  w.key("memory_used");
  w.unsigned_integer(s.memory_used);
  w.key("network_in");
  w.floating(s.network_in);
  w.key("network_out");
  w.floating(s.network_out);
}

void write_counters(runtime::json::Writer& w, const StatsCounters& c) {
  w.begin_object();
  w.key("cache_update_count");
  w.unsigned_integer(c.cache_updates.load());
  w.key("collection_count");
  w.unsigned_integer(c.collections.load());
  w.key("collection_errors");
  w.unsigned_integer(c.collection_errors.load());
  w.key("db_save_count");
  w.unsigned_integer(c.db_saves.load());
  w.key("db_save_errors");
  w.unsigned_integer(c.db_errors.load());
  w.key("last_collection_time");
  w.integer(static_cast<std::int64_t>(c.last_collection_time.load()));
  w.key("last_db_save_time");
  w.integer(static_cast<std::int64_t>(c.last_db_save_time.load()));
  w.end_object();
}

void write_traffic(runtime::json::Writer& w, const server::ServerState& state, TrafficRates rates) {
  // This is the moment of the reply, not the time the sample was taken.
  auto now = std::chrono::system_clock::now();
  w.begin_object();
  w.key("incoming_rate_mbps");
  w.floating(rates.incoming_mbps);
  w.key("last_updated");
  w.string(runtime::rfc3339_z(now));
  w.key("outgoing_rate_mbps");
  w.floating(rates.outgoing_mbps);
  w.key("session_start_time");
  w.string(runtime::rfc3339_z(state.start_time));
  w.key("total_incoming_bytes");
  w.unsigned_integer(load(state.total_incoming_bytes));
  w.key("total_outgoing_bytes");
  w.unsigned_integer(load(state.total_outgoing_bytes));
  w.end_object();
}

}  // namespace

runtime::Task<http::Response> get_system_stats_handler(server::StatePtr state) {
  auto sample = cached_sample(state->stats->cache);
  if (!sample) {
    spdlog::warn("System stats cache empty, returning fallback");
    // A default sample gives zero figures and no devices, so the reply keeps its full set of keys;
    // only the timestamp is filled in.
    sample.emplace();
    sample->timestamp = runtime::unix_millis(std::chrono::system_clock::now());
  }
  std::uint64_t sessions = active_sessions();
  std::uint64_t total_streams = state->streams ? state->streams->size() : 0;
  std::uint64_t active = co_await active_streams(state);
  const TrafficRates rates = co_await current_traffic_rates(*state);

  // Keys in ascending byte order.
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("active_sessions");
  w.unsigned_integer(sessions);
  w.key("active_streams");
  w.unsigned_integer(active);
  write_sample_figures(w, *sample);
  w.key("stats_system");
  write_counters(w, state->stats->counters);
  w.key("timestamp");
  w.integer(sample->timestamp);
  w.key("total_streams");
  w.unsigned_integer(total_streams);
  w.key("traffic");
  write_traffic(w, *state, rates);
  w.key("uptime");
  w.integer(sample->uptime);
  w.end_object();
  co_return http::Response::json(200, w.take());
}

}  // namespace pelorin::stats
