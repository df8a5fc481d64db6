/*
 * Decides which channels belong to this node and brings the configured ones up at start-up. The
 * file is read on a blocking worker and parsed as a whole; then its definitions are handled one by
 * one in file order: validated, checked against the shared stream registry, registered and, where
 * the start-up rule allows, run as a detached task. The registry can change whenever the loading
 * coroutine is suspended, so it is consulted for each definition rather than once.
 */
#include "server/channel_start.hpp"

#include "runtime/unicode_space.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unordered_map>

#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "config/channels_file.hpp"
#include "config/settings_store.hpp"
#include "db/database.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::server {

namespace {

using namespace std::chrono_literals;

// A replaced definition's run gets this long to end before the new one is registered.
constexpr auto kReplaceStopBound = 10s;

}  // namespace

// Without clustering every channel is local, whatever node it names. In a cluster, a channel that
// names no node falls to the node configured as master, and a named one matches by id, address or
// full domain name.
bool assigned_to_this_node(const std::optional<std::string>& cluster_node, const config::Settings& settings) {
  if (!settings.cluster_enabled) return true;
  // Read trimmed, blank as none: the same reading as the placement's (configured_home).
  if (!cluster_node || runtime::is_blank(*cluster_node)) return settings.cluster_enabled_master;
  const std::string_view node = runtime::trim_unicode_space(*cluster_node);
  if (node == settings.node_id || node == settings.address) return true;
  // With node_id "n1" and cluster_domain "lan", "n1.lan" matches too. The empty check keeps "n1."
  // from matching when no domain is set.
  return !settings.cluster_domain.empty() && node == settings.node_id + "." + settings.cluster_domain;
}

bool load_balancing_cluster(const config::Settings& settings) {
  return settings.cluster_enabled && settings.cluster_mode == "load_balancing";
}

bool starts_at_startup(const config::StreamConfig& channel, const config::Settings& settings) {
  return !load_balancing_cluster(settings) && assigned_to_this_node(channel.cluster_node, settings) &&
         channel.status == "always_active" && channel.is_active;
}

runtime::Task<std::expected<void, std::string>> start_channels(StatePtr state, std::string channels_file,
                                                                 config::SettingsPtr settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto read_job = [channels_file] { return config::channels_io::read_if_exists(channels_file); };
  auto file = co_await runtime::spawn_blocking(std::move(read_job));
  if (!file) co_return std::unexpected(std::move(file.error()));
  // A missing file counts as success with no channels.
  if (!*file) co_return std::expected<void, std::string>{};

  auto parsed = config::parse_stream_configs(**file);
  if (!parsed) co_return std::unexpected(fmt::format("Failed to parse channels.json: {}", parsed.error()));

  const db::Database& db = *state->db;
  // Handles registered by this load, by name. Comparing them with the registry tells a second
  // listing in the file from a change made elsewhere.
  std::unordered_map<std::string, std::shared_ptr<channel::StreamHandle>> loaded_here;
  auto keep_newer = [](const std::string& name) {
    spdlog::info("Stream {} was changed through the admin API while channels.json loaded; keeping that definition",
                 name);
  };
  for (const auto& definition : *parsed) {
    const std::string name = definition.name;
    auto valid = config::validate_stream_config(definition);
    if (!valid) {
      db::log_stream(db, name, "ERROR", fmt::format("Validation failed: {}", valid.error()));
      // The first invalid definition ends the whole load, but channels registered or started in
      // earlier rounds are not undone.
      co_return std::unexpected(fmt::format("Validation failed for stream {}: {}", name, valid.error()));
    }

    // A name listed twice: the earlier run ends before the later definition takes over,
    // so two runners never work on one channel.
    auto earlier = loaded_here.find(name);
    auto current = state->streams->get(name);
    const bool listed_twice = earlier != loaded_here.end() && current && *current == earlier->second;
    if (current && !listed_twice) {
      // The admin API added or changed this channel after the file was read: its
      // definition is the newer one, so the stale copy read here must not replace it.
      keep_newer(name);
      continue;
    }
    if (listed_twice) {
      spdlog::warn("Stream {} is defined more than once in channels.json; stopping the earlier definition", name);
      // Missing the bound is only logged; the later definition is registered all the same.
      bool ended = co_await channel::stop_and_wait(*current, kReplaceStopBound);
      if (!ended) spdlog::warn("Stream {}: the earlier definition did not stop in time", name);
    }

    auto handle = co_await channel::StreamHandle::create(definition);
    if (listed_twice) {
      channel::register_handle(*state->streams, name, handle);
    } else if (!state->streams->try_insert(name, handle)) {
      // The name was free at the lookup above but was taken while create() was awaited, so the
      // definition that got there first stays.
      keep_newer(name);
      continue;
    }
    // Keeps the newest handle, so a third listing of the same name is recognised and stops the
    // second one.
    loaded_here[name] = handle;
    db::log_stream(db, name, "INFO", "Stream registered");

    bool assigned = assigned_to_this_node(definition.cluster_node, *settings);
    if (starts_at_startup(definition, *settings)) {
      spdlog::info("Starting always_active stream {} at server startup (assigned to this node)", name);
      handle->stop_tx.send(true);
      auto stop_rx = handle->stop_tx.subscribe();
      runtime::spawn_detached(ex, channel::run_stream(name, state, std::move(stop_rx)), "run_stream " + name);
      // Each started channel holds the loop for this pause, so ten of them add about a second to
      // start-up.
      co_await runtime::sleep_for(100ms);
      db::log_stream(db, name, "INFO", "Started always_active stream");
    } else if (settings->cluster_enabled && !assigned) {
      spdlog::info("Stream {} is assigned to another node ({}), skipping startup", name,
                   definition.cluster_node.value_or("unknown"));
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace pelorin::server
