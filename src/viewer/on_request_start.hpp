#pragma once
// On-demand start of "on_request" channels and the wait for their first segments.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

// The refusal of a buffer wait that ran out of time; callers answer it with 503.
inline constexpr std::string_view STREAM_STARTING_MESSAGE = "Stream is starting, please retry in a few seconds";

// Starts the channel runner when the channel's stop signal reads true and waits
// (at most 60 s) for the start to show. Error: "Stream not found".
runtime::Task<std::expected<void, std::string>> handle_on_request_stream(std::string stream_name,
                                                                         server::StatePtr state);

// Holds the request until the channel has more than 4 processed segments, at most
// `limit`. Errors: "Stream not found", "Stream stopped", STREAM_STARTING_MESSAGE.
// Cancelled with the request when the viewer goes away.
runtime::Task<std::expected<void, std::string>> wait_for_stream_buffer(
    std::string stream_name, server::StatePtr state, runtime::Duration limit = std::chrono::seconds(60));

// What the on-demand start spawns (channel::run_stream unless replaced, for tests).
using ChannelStarter =
    std::function<runtime::Task<void>(std::string, server::StatePtr, runtime::WatchReceiver<bool>)>;
void set_channel_starter(ChannelStarter starter);

}  // namespace pelorin::viewer
