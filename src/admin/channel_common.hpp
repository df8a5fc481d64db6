#pragma once
// What the channel administration operations share: the state they work on,
// their reply forms, and the start and stop steps of a registered channel.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "channel/stream_handle.hpp"
#include "config/channels_file.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::admin {

// The running server, channels.json with its lock, where channel index folders
// live, and where the settings snapshot comes from. Copies share everything.
struct ChannelAdmin {
  server::StatePtr state;
  config::ChannelsFile* channels = nullptr;
  std::filesystem::path index_root = "indexes";
  std::function<config::SettingsPtr()> settings;  // empty: the channel code's snapshot
};

config::SettingsPtr settings_of(const ChannelAdmin& admin);

// 200 with a plain-text body and no Content-Type header.
http::Response plain_reply(std::string body);
// JSON reply with status 200.
http::Response json_reply(std::string body);
std::unexpected<http::Rejection> refuse(std::string message);

// The refusal of a failed read-change-write of channels.json for the routes
// that log its parse and write failures as channel records under `log_name`:
// the parse text as it is; a write failure logged as `write_log` + the error and
// answered "Failed to write: " + the error; any other step answered as it is.
http::Outcome channels_file_refusal(const server::ServerState& state, const std::string& log_name,
                                    const config::ChannelsError& e, std::string_view write_log);

// A step that has nothing to do (for the file steps' after-save hooks).
runtime::Task<void> no_step();

// One channel log record (level text "INFO", "WARN", "ERROR" or "DEBUG"); never waits.
void stream_log(const server::ServerState& state, std::string name, std::string level, std::string message);

// A new handle for `config`: stopped, empty caches, its archive set up.
runtime::Task<std::shared_ptr<channel::StreamHandle>> new_handle(ChannelAdmin admin, config::StreamConfig config);

// Puts a definition into the channel's configuration watch; fails with
// "channel closed" when no receiver is left.
std::expected<void, std::string> send_config(channel::StreamHandle& handle, config::StreamConfig config);

// Spawns the channel's supervisor with a new receiver of `handle`'s stop signal.
// The supervisor itself waits for a previous run of the channel to end first.
void spawn_run(runtime::Executor ex, server::StatePtr state, const channel::StreamHandle& handle,
               const std::string& name);

// Reads the stop signal at once and then every 50 ms until it reads true;
// false when `bound` passed first.
runtime::Task<bool> wait_stop_signal(std::shared_ptr<channel::StreamHandle> handle, runtime::Duration bound);

// Waits until no run of the channel is live (its generation has ended); false
// when `bound` passed first.
runtime::Task<bool> wait_run_end(std::shared_ptr<channel::StreamHandle> handle, runtime::Duration bound);

// How long restart, restart-all and applying a list wait for a stopped run to
// end before they start the new one (the supervisor then waits for the rest).
inline constexpr auto kRunEndWait = std::chrono::seconds(5);

}  // namespace pelorin::admin
