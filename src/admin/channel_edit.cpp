/*
 * Answers a channel's current definition and replaces it with an edited one. An edit is validated,
 * written to channels.json, sent to the channel's configuration watch, applied to the archive
 * manager if that switch changed, and finally turned into a restart, a stop or nothing for the
 * run. edit_stream expects its caller to hold the channel's turn; edit_stream_route is the entry
 * that obtains it. Failures up to the configuration send refuse the request, while later ones are
 * only logged.
 */
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "admin/channel_ops.hpp"

namespace pelorin::admin {

namespace {

using namespace std::chrono_literals;
using Configs = std::vector<config::StreamConfig>;

constexpr std::string_view kReadPrefix = "Failed to read channels.json: ";

// Replaces the first entry of the path name in place, or appends; refuses a
// rename onto a name another entry has.
config::ChannelsFile::Mutator replace_entry(std::string name, config::StreamConfig next) {
  return [name = std::move(name), next = std::move(next)](Configs& stored) -> std::expected<void, std::string> {
    // edit_stream refuses a differing name before it builds this mutator, so the duplicate check
    // matters only to a caller that allows renames.
    if (next.name != name) {
      for (const auto& c : stored)
        if (c.name == next.name)
          return std::unexpected(fmt::format("Stream with name '{}' already exists in channels.json", next.name));
    }
    for (auto& c : stored) {
      if (c.name == name) {
        // Copies instead of moving: the captured definition is const inside this lambda.
        c = next;
        return {};
      }
    }
    // A registered channel that the file does not list gains an entry here instead of failing the
    // edit.
    stored.push_back(next);
    return {};
  };
}

// Picks the log and the reply by the step that failed. Lock failures, read failures and timeouts
// go to the server log; parse, change and other write failures become channel records. The reply
// carries the error text, except that a lock failure gets a fixed sentence and a write failure
// that is no timeout gets a prefix.
http::Outcome file_failure(const server::ServerState& state, const std::string& name, const std::string& new_name,
                           const config::ChannelsError& e) {
  using Step = config::ChannelsError::Step;
  switch (e.step) {
    case Step::lock:
      spdlog::warn("Timeout waiting for CONFIG_FILE_LOCK for stream {}", name);
      return refuse("Timeout waiting for file lock");
    case Step::create:
      // A create failure that is no timeout is answered without being logged here.
      if (e.timed_out) spdlog::warn("Timeout creating channels.json for stream {}", name);
      return refuse(e.message);
    case Step::read:
      if (e.timed_out) {
        spdlog::warn("Timeout reading channels.json for stream {}", name);
      } else {
        std::string_view reason = e.message;
        if (reason.starts_with(kReadPrefix)) reason.remove_prefix(kReadPrefix.size());
        spdlog::warn("Failed to read channels.json for stream {}: {}", name, reason);
      }
      return refuse(e.message);
    case Step::parse:
      stream_log(state, name, "ERROR", e.message);
      return refuse(e.message);
    case Step::change:
      // Recorded under the name the body asked for, unlike the other failures, which use the path
      // name.
      stream_log(state, new_name, "ERROR", "Stream with new name already exists");
      return refuse(e.message);
    case Step::write:
      // A timeout is answered with its message as it is. Any other write error, say "disk full",
      // is logged as "Failed to write streams: disk full" and answered "Failed to write: disk
      // full".
      if (e.timed_out) {
        spdlog::warn("Timeout writing channels.json for stream {}", name);
        return refuse(e.message);
      }
      stream_log(state, name, "ERROR", "Failed to write streams: " + e.message);
      return refuse("Failed to write: " + e.message);
  }
  // Reached only by a step that the switch does not list.
  return refuse(e.message);
}

// The start/stop step, run while channels.json's lock is still held.
runtime::Task<void> restart_or_stop(server::StatePtr state, std::shared_ptr<channel::StreamHandle> handle,
                                    std::string name, bool restart) {
  // The signal goes out in both cases, since a restart is a stop followed by a new run.
  handle->stop_tx.send(true);
  if (restart) {
    // The new run starts only once the old one has ended (the supervisor waits
    // for the rest when this bound passes first).
    if (!co_await wait_run_end(handle, 1s)) spdlog::warn("Stream {} did not stop within 1 second", name);
    auto ex = co_await boost::asio::this_coro::executor;
    spawn_run(ex, state, *handle, name);
    spdlog::debug("Started run_stream task for stream {}", name);
    stream_log(*state, name, "INFO", "Starting stream as always_active");
    co_return;
  }
  // A plain stop waits only for the signal to read true. The run may still be ending when this
  // returns, whereas the restart branch above waits for the run itself.
  if (!co_await wait_stop_signal(handle, 1s)) spdlog::warn("Stream {} did not stop within 1 second", name);
  spdlog::debug("Sent stop signal to stream {}", name);
  stream_log(*state, name, "INFO", "Stopping stream");
}

}  // namespace

runtime::Task<http::Outcome> get_stream_config_handler(ChannelAdmin admin, std::string name) {
  const std::string stream = name;
  spdlog::debug("Getting config for stream: {}", stream);
  // Looks only at registered channels, so one that exists in channels.json alone is refused.
  auto found = admin.state->streams->get(stream);
  if (!found) co_return refuse("Stream not found");
  co_return json_reply(config::serialize_stream_config((*found)->config()));
}

// Called in the channel's turn (ChannelOps). channels.json changes first: when that
// fails, memory, archive and run are left as they were.
runtime::Task<http::Outcome> edit_stream(ChannelAdmin admin, std::string name, config::StreamConfig config) {
  const server::StatePtr state = admin.state;
  const std::string stream = name;
  const config::StreamConfig next = config;
  stream_log(*state, stream, "INFO", "Editing stream");
  if (auto valid = config::validate_stream_config(next); !valid) {
    stream_log(*state, stream, "ERROR", "Validation failed: " + valid.error());
    co_return refuse(valid.error());
  }
  // A channel is known by its name everywhere (status listing, archive folders, the
  // file): an edit never renames one.
  if (next.name != stream) {
    std::string why = fmt::format(
        "Validation failed: the body names stream '{}' but the path names '{}'; a stream cannot be renamed",
        next.name, stream);
    stream_log(*state, stream, "ERROR", why);
    co_return refuse(std::move(why));
  }
  auto found = state->streams->get(stream);
  if (!found) co_return http::not_found();
  std::shared_ptr<channel::StreamHandle> handle = *found;

  // Must be read before send_config replaces the definition; both comparisons below and the
  // archive log line need the previous values.
  const config::StreamConfig old = handle->config();
  const bool manage = old.is_active != next.is_active || old.status != next.status;
  const bool archive_changed = old.enable_archive != next.enable_archive;

  // Only the wait for the lock is bounded: a file step that has begun is waited for.
  const config::FileWaitBounds bounds{.lock = std::chrono::seconds(2), .step = std::nullopt};
  auto mutate = replace_entry(stream, next);
  auto saved = co_await admin.channels->change(std::move(mutate), bounds, false);
  if (!saved) co_return file_failure(*state, stream, next.name, saved.error());

  if (auto sent = send_config(*handle, next); !sent) {
    spdlog::error("Failed to update config for stream {}: {}", stream, sent.error());
    co_return refuse("Failed to update stream config: " + sent.error());
  }
  spdlog::debug("Successfully updated config in memory for stream {}", stream);

  if (archive_changed) {
    spdlog::debug("Archive setting changed for stream {}: {} -> {}", stream, old.enable_archive,
                  next.enable_archive);
    auto archive = handle->archive_manager;
    std::expected<void, std::string> switched;
    {
      auto guard = co_await archive->lock.lock();
      switched = co_await archive->manager.update_state(next.enable_archive);
    }
    // A failed switch does not fail the edit: the run step still follows and the reply is still
    // the success text.
    if (switched) {
      stream_log(*state, stream, "INFO", fmt::format("Archive state updated: enabled={}", next.enable_archive));
    } else {
      spdlog::error("Failed to update archive state for stream {}: {}", stream, switched.error());
      stream_log(*state, stream, "ERROR", "Failed to update archive state: " + switched.error());
    }
  }

  stream_log(*state, stream, "INFO", "Stream updated successfully");
  // A channel counts as live while its stop signal is unset or a run has not finished yet. This
  // catches an inactive channel that is running anyway: with is_active false before and after and
  // the same status, manage is false, but live makes the edit stop it. An active channel whose
  // edit leaves is_active and status alone keeps its run undisturbed.
  const bool live = !handle->stopped() || handle->run->running();
  if (manage || (!next.is_active && live)) {
    // Both conditions are needed to start again; an active channel with any other status is only
    // stopped.
    const bool restart = next.is_active && next.status == "always_active";
    co_await restart_or_stop(state, handle, stream, restart);
  } else {
    spdlog::debug("No changes to is_active or status for stream {}, skipping stream management", stream);
  }
  co_return plain_reply(fmt::format("Stream {} updated", stream));
}

runtime::Task<http::Outcome> edit_stream_route(ChannelAdmin admin, std::string name, config::StreamConfig config) {
  const std::string stream = name;
  // The 5 seconds bound the wait for the channel's turn; once the edit has begun it
  // runs to its end.
  auto turn = co_await channel_ops().one(stream, 5s);
  if (!turn) {
    spdlog::warn("Request timed out after 5 seconds for edit_stream {}", stream);
    co_return refuse("Request Timeout");
  }
  // Awaited here instead of returning the inner task, so that the turn stays held until the edit
  // is over.
  co_return co_await edit_stream(admin, stream, std::move(config));
}

}  // namespace pelorin::admin
