#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "admin/channel_ops.hpp"

namespace pelorin::admin {

namespace {

using namespace std::chrono_literals;
using Configs = std::vector<config::StreamConfig>;

config::ChannelsFile::Mutator set_active_flag(std::string name, bool enabled) {
  return [name = std::move(name), enabled](Configs& stored) -> std::expected<void, std::string> {
    for (auto& c : stored) {
      if (c.name == name) {
        c.is_active = enabled;
        return {};
      }
    }
    spdlog::info("Stream {} not found in channels.json but exists in memory", name);
    return {};
  };
}

http::Outcome file_failure(const std::string& name, const config::ChannelsError& e) {
  using Step = config::ChannelsError::Step;
  switch (e.step) {
    case Step::lock: spdlog::warn("Timeout waiting for CONFIG_FILE_LOCK for stream {}", name); break;
    case Step::create:
      if (e.timed_out) spdlog::warn("Timeout creating channels.json for stream {}", name);
      break;
    case Step::read:
      if (e.timed_out) spdlog::warn("Timeout reading channels.json for stream {}", name);
      break;
    case Step::write:
      if (e.timed_out) {
        spdlog::warn("Timeout writing channels.json for stream {}", name);
        break;
      }
      return refuse("Failed to write channels.json: " + e.message);
    default: break;
  }
  return refuse(e.message);
}

runtime::Task<void> start_channel(server::StatePtr state, std::shared_ptr<channel::StreamHandle> handle,
                                  std::string name, std::string status, bool is_running) {
  spdlog::info("Starting stream {} (status: {}, is_running: {})", name, status, is_running);
  stream_log(*state, name, "INFO", fmt::format("Starting stream (status: {})", status));
  handle->stop_tx.send(true);
  // A run that is still ending must be over before the new one starts (the
  // supervisor waits for the rest when this bound passes first).
  if (!co_await wait_run_end(handle, 500ms)) spdlog::warn("Stream {} did not stop within 500ms", name);
  handle->stop_tx.send(true);
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_run(ex, state, *handle, name);
  stream_log(*state, name, "INFO", "Stream start task spawned");
}

runtime::Task<void> stop_channel(server::StatePtr state, std::shared_ptr<channel::StreamHandle> handle,
                                 std::string name) {
  spdlog::info("Stopping stream {}", name);
  stream_log(*state, name, "INFO", "Stopping stream");
  handle->stop_tx.send(true);
  if (!co_await wait_stop_signal(handle, 500ms)) spdlog::warn("Stream {} did not stop within 500ms", name);
  auto guard = co_await state->stream_cache->lock.write();
  auto& cache = state->stream_cache->value;
  if (auto it = cache.find(name); it != cache.end()) {
    auto copy = std::make_shared<channel::StreamCacheEntry>(*it->second);
    copy->is_active = false;
    copy->connection_status = "inactive";
    copy->uptime = 0;
    it->second = std::move(copy);
  }
  stream_log(*state, name, "INFO", "Stream stopped successfully");
}

// A disable stops whatever run is live, whatever the definition in memory says.
bool run_live(const channel::StreamHandle& handle) { return !handle.stopped() || handle.run->running(); }

}  // namespace

// Called in the channel's turn (ChannelOps). channels.json changes first: when that
// fails, memory and the run are left as they were.
runtime::Task<http::Outcome> toggle_stream(ChannelAdmin admin, std::string name, bool enabled) {
  const server::StatePtr state = admin.state;
  const std::string stream = name;
  const bool on = enabled;
  stream_log(*state, stream, "INFO", fmt::format("Toggling stream to enabled={}", on));
  auto found = state->streams->get(stream);
  if (!found) co_return refuse("Stream not found");
  std::shared_ptr<channel::StreamHandle> handle = *found;

  config::StreamConfig cfg = handle->config();
  const bool was_active = cfg.is_active;
  const std::string status = cfg.status;

  // Only the wait for the lock is bounded: a file step that has begun is waited for,
  // so a reply never leaves the file changed behind memory's back.
  const config::FileWaitBounds bounds{.lock = std::chrono::seconds(2), .step = std::nullopt};
  auto mutate = set_active_flag(stream, on);
  auto saved = co_await admin.channels->change(std::move(mutate), bounds, false);
  if (!saved) co_return file_failure(stream, saved.error());

  cfg.is_active = on;
  if (auto sent = send_config(*handle, std::move(cfg)); !sent) {
    spdlog::error("Failed to update config for stream {}: {}", stream, sent.error());
    co_return refuse("Failed to update stream config: " + sent.error());
  }
  // Read after the new flag is out: a run starting meanwhile either sees the flag
  // (and gives up) or is seen here as running (and gets its stop).
  const bool is_running = !handle->stopped();
  if (on && (!was_active || (status == "on_request" && !is_running)))
    co_await start_channel(state, handle, stream, status, is_running);
  else if (!on && run_live(*handle))
    co_await stop_channel(state, handle, stream);
  co_return plain_reply(fmt::format("Stream {} toggled to {}", stream, on ? "enabled" : "disabled"));
}

runtime::Task<http::Outcome> toggle_stream_route(ChannelAdmin admin, std::string name, bool enabled) {
  const std::string stream = name;
  // The 5 seconds bound the wait for the channel's turn; once the toggle has begun it
  // runs to its end.
  auto turn = co_await channel_ops().one(stream, 5s);
  if (!turn) {
    spdlog::warn("Request timed out after 5 seconds for toggle_stream {}", stream);
    co_return refuse("Request Timeout");
  }
  co_return co_await toggle_stream(admin, stream, enabled);
}

}  // namespace pelorin::admin
