#pragma once
// Loading channels.json at start-up: every valid channel is registered, and the
// switched-on "always_active" ones assigned to this node are started.
#include <expected>
#include <optional>
#include <string>

#include "config/settings_store.hpp"
#include "config/stream_config.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::server {

// Whether a channel with this `cluster_node` belongs to this node.
bool assigned_to_this_node(const std::optional<std::string>& cluster_node, const config::Settings& settings);

// True when the cluster's own tasks start channels (load-balancing mode).
bool load_balancing_cluster(const config::Settings& settings);

// Whether start-up starts this channel itself.
bool starts_at_startup(const config::StreamConfig& channel, const config::Settings& settings);

// Reads, validates and registers the channels of `channels_file`; a channel the admin
// API registered meanwhile keeps its newer definition. Failure texts:
// "Failed to read channels.json: {}", "Failed to parse channels.json: {}",
// "Validation failed for stream {}: {}".
runtime::Task<std::expected<void, std::string>> start_channels(StatePtr state, std::string channels_file,
                                                                 config::SettingsPtr settings);

}  // namespace pelorin::server
