/*
 * Restarts one channel or all of them from channels.json, and reloads the whole file into the
 * running server. A restart reads the stored definitions, registers a fresh handle in place of the
 * old one and starts a run only for active channels with status "always_active". The single
 * restart holds that channel's turn; the other two hold the whole list. The file is read before
 * anything is stopped, so an unreadable one leaves the running channels alone.
 */
#include <regex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "admin/channel_ops.hpp"
#include "admin/channels_apply.hpp"
#include "channel/runner.hpp"

namespace pelorin::admin {

namespace {

using namespace std::chrono_literals;

bool valid_name(const std::string& name) { return std::regex_match(name, config::stream_name_pattern()); }

// Registers a fresh handle under the name; one that was registered is stopped
// first, so its supervisor never outlives its replacement unnoticed.
runtime::Task<std::shared_ptr<channel::StreamHandle>> replace_handle(ChannelAdmin admin, config::StreamConfig record) {
  const server::StatePtr state = admin.state;
  const std::string name = record.name;
  if (auto old = state->streams->get(name)) (*old)->stop_tx.send(true);
  auto handle = co_await new_handle(admin, std::move(record));
  channel::register_handle(*state->streams, name, handle);
  // Leaves the registered handle at stop; starting it is the caller's separate step through
  // spawn_run.
  handle->stop_tx.send(true);
  co_return handle;
}

// The first of several equal names wins. The pointer refers into the list, so it is valid only
// while that list lives unchanged.
const config::StreamConfig* first_named(const std::vector<config::StreamConfig>& list, const std::string& name) {
  for (const auto& c : list)
    if (c.name == name) return &c;
  return nullptr;
}

// Prefers the validator's own message and falls back to a fixed text when the validator accepts
// the definition.
std::string name_rule_error(const config::StreamConfig& c) {
  auto rule = config::validate_stream_config(c);
  return rule ? std::string("invalid stream name") : rule.error();
}

// An active channel with another status is registered by a restart but not started.
bool starts_always(const config::StreamConfig& c) { return c.is_active && c.status == "always_active"; }

}  // namespace

runtime::Task<http::Outcome> restart_stream_handler(ChannelAdmin admin, std::string name) {
  const server::StatePtr state = admin.state;
  const std::string stream = name;
  auto turn = co_await channel_ops().one(stream, std::nullopt);
  stream_log(*state, stream, "INFO", "Restarting stream");
  auto list = co_await admin.channels->load(true, false);
  if (!list) co_return refuse(list.error().message);
  const config::StreamConfig* found = first_named(*list, stream);
  if (!found) co_return http::not_found();
  // The name becomes a folder name of the archive: never one outside the rule.
  if (!valid_name(stream)) co_return refuse("Validation failed: " + name_rule_error(*found));
  // Name and entry have been checked by now, so a refused request has not touched the running
  // channel.
  const config::StreamConfig record = *found;

  auto handle = co_await replace_handle(admin, record);
  if (starts_always(record)) {
    co_await wait_run_end(handle, kRunEndWait);
    auto ex = co_await boost::asio::this_coro::executor;
    spawn_run(ex, state, *handle, stream);
    stream_log(*state, stream, "INFO", "Started stream");
  }
  stream_log(*state, stream, "INFO", "Stream restarted successfully");
  co_return plain_reply(fmt::format("Stream {} restarted", stream));
}

runtime::Task<http::Outcome> restart_streams_handler(ChannelAdmin admin) {
  const server::StatePtr state = admin.state;
  auto every = co_await channel_ops().every();
  auto list = co_await admin.channels->load(true, false);
  if (!list) co_return refuse(list.error().message);

  // Every channel is signalled before the pause, so they wind down side by side and the 2 seconds
  // are spent once, not per channel.
  for (const auto& [name, handle] : state->streams->snapshot()) {
    handle->stop_tx.send(true);
    stream_log(*state, name, "INFO", "Stopping stream for restart");
  }
  // The names are read again after this pause, so a channel registered during it is removed as
  // well.
  co_await runtime::sleep_for(2s);
  // Stopped again once unregistered: a run that was starting meanwhile sees one or the other.
  for (const auto& name : state->streams->keys())
    if (auto gone = state->streams->remove(name)) (*gone)->stop_tx.send(true);

  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& record : *list) {
    // One bad name skips only its own entry, whereas the single restart refuses the request for
    // it.
    if (!valid_name(record.name)) {
      spdlog::warn("Skipping stream with an invalid name in channels.json: {}", record.name);
      continue;
    }
    // Each entry with a valid name gets a handle, including those that are not started, so they
    // remain registered.
    auto handle = co_await replace_handle(admin, record);
    if (!starts_always(record)) continue;
    co_await wait_run_end(handle, kRunEndWait);
    spawn_run(ex, state, *handle, record.name);
    // Spaces out the starts: ten channels to start add at least one second to the request.
    co_await runtime::sleep_for(100ms);
    stream_log(*state, record.name, "INFO", "Started always_active stream");
  }
  // Recorded under "all" because the record concerns no single channel.
  stream_log(*state, "all", "INFO", "All streams restarted successfully");
  co_return plain_reply("All streams restarted successfully");
}

runtime::Task<http::Outcome> reload_config_handler(ChannelAdmin admin) {
  const server::StatePtr state = admin.state;
  auto every = co_await channel_ops().every();
  auto text = co_await admin.channels->load_text(true);
  if (!text) co_return refuse(text.error().message);
  // Runs while this handler holds the whole list, so nothing called from here may ask for a turn:
  // it would wait for the one held here.
  auto applied = co_await apply_channels_json(admin, std::move(*text));
  if (!applied) co_return refuse(applied.error());
  stream_log(*state, "all", "INFO", "Configuration reloaded successfully");
  co_return plain_reply("Configuration reloaded successfully");
}

}  // namespace pelorin::admin
