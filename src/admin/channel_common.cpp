/*
 * Holds the steps that the channel routes are built from. Replies and refusals are formed here,
 * failures of the channels.json change are turned into log records and answers, and a registered
 * channel is started or waited for through its handle. A stop is sent on the handle by the caller;
 * the two wait functions then observe either the signal itself or the end of the run.
 */
#include "admin/channel_common.hpp"

#include "channel/runner.hpp"
#include "db/database.hpp"

namespace pelorin::admin {

using namespace std::chrono_literals;

config::SettingsPtr settings_of(const ChannelAdmin& admin) {
  return admin.settings ? admin.settings() : channel::current_settings();
}

http::Response plain_reply(std::string body) {
  http::Response r = http::Response::empty(200);
  r.body = http::SharedBody::from_string(std::move(body));
  return r;
}

http::Response json_reply(std::string body) { return http::Response::json(200, std::move(body)); }

std::unexpected<http::Rejection> refuse(std::string message) {
  return http::reject(http::Rejection::custom(std::move(message)));
}

void stream_log(const server::ServerState& state, std::string name, std::string level, std::string message) {
  // Without a database the record is dropped, so callers need no check of their own.
  if (state.db) db::log_stream(*state.db, std::move(name), std::move(level), std::move(message));
}

http::Outcome channels_file_refusal(const server::ServerState& state, const std::string& log_name,
                                    const config::ChannelsError& e, std::string_view write_log) {
  using Step = config::ChannelsError::Step;
  // Steps other than parse and write leave no channel record. A write error "disk full" from the
  // delete route is logged as "Failed to write streams after deleting: disk full" and answered
  // "Failed to write: disk full".
  if (e.step == Step::parse) {
    stream_log(state, log_name, "ERROR", e.message);
  } else if (e.step == Step::write) {
    stream_log(state, log_name, "ERROR", std::string(write_log) + e.message);
    return refuse("Failed to write: " + e.message);
  }
  return refuse(e.message);
}

runtime::Task<void> no_step() { co_return; }

runtime::Task<std::shared_ptr<channel::StreamHandle>> new_handle(ChannelAdmin admin, config::StreamConfig config) {
  // The archive roots come from the settings snapshot of this moment.
  archive::ArchiveLayout layout{.archive_paths = settings_of(admin)->archive_path,
                                .index_root = admin.index_root};
  co_return co_await channel::StreamHandle::create(std::move(config), std::move(layout));
}

std::expected<void, std::string> send_config(channel::StreamHandle& handle, config::StreamConfig config) {
  if (handle.config_tx.receiver_count() == 0) return std::unexpected(std::string("channel closed"));
  handle.config_tx.send(std::move(config));
  return {};
}

void spawn_run(runtime::Executor ex, server::StatePtr state, const channel::StreamHandle& handle,
               const std::string& name) {
  auto rx = handle.stop_tx.subscribe();
  runtime::spawn_detached(std::move(ex), channel::run_stream(name, std::move(state), std::move(rx)),
                          "run_stream " + name);
}

runtime::Task<bool> wait_stop_signal(std::shared_ptr<channel::StreamHandle> handle, runtime::Duration bound) {
  // The deadline is fixed once and the signal is read before it is checked, so even a zero bound
  // gets one reading. The last sleep can carry the wait about 50 ms past the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (handle->stop_rx.borrow()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(50ms);
  }
}

runtime::Task<bool> wait_run_end(std::shared_ptr<channel::StreamHandle> handle, runtime::Duration bound) {
  // Waits on the run tracker and not on the stop signal, which can read true while the run is
  // still winding down.
  auto tracker = handle->run;
  co_return co_await tracker->wait_idle(bound);
}

}  // namespace pelorin::admin
