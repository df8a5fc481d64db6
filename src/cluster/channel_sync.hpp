#pragma once
// A node other than the master takes over the master's channels.json whenever
// its digest changes, and applies it to its running channels.
#include <memory>
#include <optional>
#include <string>

#include "admin/channel_common.hpp"
#include "config/channels_file.hpp"
#include "config/settings.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

struct ChannelSync {
  server::StatePtr state;
  config::ChannelsFile* channels = nullptr;  // channels.json and its lock
  admin::ChannelAdmin apply_with;            // what apply_channels_json runs with
  // The master's digest of the last list handled; a failed write leaves it, so the
  // same list is tried again.
  std::optional<std::string> last_synced_sha256;
  // The master's last reason for sending no list, so it is logged once, not every cycle.
  std::optional<std::string> last_refusal;
};

// One cycle with this settings snapshot (the pause is the caller's).
runtime::Task<void> sync_channels_once(std::shared_ptr<ChannelSync> sync, config::SettingsPtr settings);

// cluster_channels_sync_interval seconds, at least 5.
std::chrono::seconds sync_pause(const config::Settings& settings);

}  // namespace pelorin::cluster
