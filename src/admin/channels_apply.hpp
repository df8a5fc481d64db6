#pragma once
// Bringing the running channels in line with a whole channel list text, as the
// configuration reload and the cluster's channel sync both need.
#include <expected>
#include <string>

#include "admin/channel_common.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::admin {

// Checks a channel list text as apply_channels_json does before it changes
// anything (a blank text is an empty list), without changing anything. Failure
// texts: "Failed to parse channels.json: {}", "Validation failed for stream {}: {}".
std::expected<void, std::string> check_channels_json(std::string_view text);

// Validates the whole list first (nothing changes when any definition fails),
// then updates, stops, restarts or starts every listed channel, registers the
// new ones and removes registered channels the list no longer holds. Never
// writes channels.json. Failure texts: "Failed to parse channels.json: {}",
// "Validation failed for stream {}: {}", "Failed to update config: {}".
runtime::Task<std::expected<void, std::string>> apply_channels_json(ChannelAdmin admin, std::string text);

// The same for callers outside the admin routes (index folders under the
// working directory), in its turn among the channel operations (ChannelOps); the
// admin routes take that turn themselves.
runtime::Task<std::expected<void, std::string>> apply_channels_json(server::StatePtr state, std::string text);

}  // namespace pelorin::admin
