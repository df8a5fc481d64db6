/*
 * Brings the registered channels in line with a channel list text. The text is parsed and every
 * definition validated before any channel is touched; then the plan is worked through in text
 * order, updating known channels and registering new ones, and a last pass removes those the plan
 * does not name. The overload taking a ChannelAdmin expects its caller to hold the turn among the
 * channel operations, while the one taking a StatePtr obtains it through apply_in_turn.
 */
#include "admin/channels_apply.hpp"

#include <map>
#include <set>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "admin/channel_ops.hpp"
#include "channel/runner.hpp"
#include "config/stream_config.hpp"

namespace pelorin::admin {

namespace {

using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

Result failed(std::string message) { return std::unexpected(std::move(message)); }

std::string invalid_stream(std::string_view name, std::string_view why) {
  return fmt::format("Validation failed for stream {}: {}", name, why);
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Both conditions are needed: an on_request channel, or an always_active one that is switched off,
// gets registered but not started here.
bool starts_always(const config::StreamConfig& c) { return c.status == "always_active" && c.is_active; }

// Only these three fields decide whether a run is disturbed; a change to the title, for example,
// reaches the handle through send_config alone.
bool same_run_fields(const config::StreamConfig& a, const config::StreamConfig& b) {
  return a.source_urls == b.source_urls && a.status == b.status && a.is_active == b.is_active;
}

// The definitions in text order, one per name (a later one replaces an earlier
// one in place); the first invalid one ends it.
struct Planned {
  // Kept beside the map because the map sorts by name and would lose the order of the text.
  std::vector<std::string> order;
  std::map<std::string, config::StreamConfig> by_name;
};

std::expected<Planned, std::string> plan(const server::ServerState& state, std::vector<config::StreamConfig> list) {
  Planned p;
  for (auto& c : list) {
    if (auto ok = config::validate_stream_config(c); !ok) {
      stream_log(state, c.name, "ERROR", "Validation failed: " + ok.error());
      return std::unexpected(invalid_stream(c.name, ok.error()));
    }
    // Copied first, since c is moved from on the next line. For the names news, sport, news the
    // third insert reports fresh = false, so order stays news, sport and news carries the third
    // definition.
    std::string name = c.name;
    auto [it, fresh] = p.by_name.insert_or_assign(name, std::move(c));
    if (fresh) p.order.push_back(std::move(name));
  }
  return p;
}

// The listed definitions; a blank text lists none.
std::expected<std::vector<config::StreamConfig>, std::string> parse_list(std::string_view text) {
  if (is_blank(text)) return std::vector<config::StreamConfig>{};
  auto parsed = config::parse_stream_configs(text);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse channels.json: {}", parsed.error()));
  return parsed;
}

}  // namespace

// Needs no server state, so unlike plan it writes nothing to a channel's log.
std::expected<void, std::string> check_channels_json(std::string_view text) {
  auto list = parse_list(text);
  if (!list) return failed(list.error());
  for (const auto& c : *list)
    if (auto ok = config::validate_stream_config(c); !ok)
      return failed(invalid_stream(c.name, ok.error()));
  return {};
}

runtime::Task<Result> apply_channels_json(ChannelAdmin admin, std::string text) {
  const server::StatePtr state = admin.state;
  // A blank text gives an empty list and not an error, so the call then runs on and removes every
  // registered channel.
  auto parsed = parse_list(text);
  if (!parsed) co_return failed(parsed.error());
  std::vector<config::StreamConfig> list = std::move(*parsed);
  const auto settings = settings_of(admin);
  // In this mode channels are still updated, registered and stopped here, but not started; as the
  // log texts say, assignments control the start.
  const bool balanced = settings->cluster_enabled && settings->cluster_mode == "load_balancing";

  auto planned = plan(*state, std::move(list));
  if (!planned) co_return failed(planned.error());

  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& name : planned->order) {
    const config::StreamConfig& next = planned->by_name.at(name);
    auto found = state->streams->get(name);
    if (found) {
      std::shared_ptr<channel::StreamHandle> handle = *found;
      // Must be a copy taken before send_config, because the comparison below needs the definition
      // from before the update.
      const config::StreamConfig old = handle->config();
      // A failure here ends the whole call: channels handled earlier keep their new state and the
      // removal pass does not run.
      if (auto sent = send_config(*handle, next); !sent)
        co_return failed(fmt::format("Failed to update config: {}", sent.error()));
      // The run is left as it is, so an always_active channel that happens to be stopped is not
      // started by an unchanged entry.
      if (same_run_fields(old, next)) {
        stream_log(*state, name, "INFO", "Updated config without restart");
      } else if (starts_always(next)) {
        handle->stop_tx.send(true);
        if (balanced) {
          stream_log(*state, name, "INFO", "Stopped stream (cluster load_balancing; start controlled by assignments)");
        } else {
          co_await runtime::sleep_for(500ms);
          // The wait is bounded by kRunEndWait, and spawn_run follows whatever its result.
          co_await wait_run_end(handle, kRunEndWait);
          spawn_run(ex, state, *handle, name);
          co_await runtime::sleep_for(100ms);
          stream_log(*state, name, "INFO", "Restarted stream due to critical config change");
        }
      } else {
        handle->stop_tx.send(true);
        stream_log(*state, name, "INFO", "Stopped stream due to config change");
      }
      continue;
    }
    auto handle = co_await new_handle(admin, next);
    // Set before registration, so the handle already carries the stop signal when other code can
    // find it.
    handle->stop_tx.send(true);
    channel::register_handle(*state->streams, name, handle);
    if (!starts_always(next)) continue;
    if (balanced) {
      stream_log(*state, name, "INFO",
                 "Registered always_active stream (cluster load_balancing; start controlled by assignments)");
      continue;
    }
    spawn_run(ex, state, *handle, name);
    // Starts happen one after another with this pause, so ten new always_active channels add at
    // least one second to the call.
    co_await runtime::sleep_for(100ms);
    stream_log(*state, name, "INFO", "Started new always_active stream");
  }

  for (const auto& name : state->streams->keys()) {
    if (planned->by_name.contains(name)) continue;
    // The removed handle is still held by gone, which is how it can be told to stop after leaving
    // the registry.
    if (auto gone = state->streams->remove(name)) {
      (*gone)->stop_tx.send(true);
      stream_log(*state, name, "INFO", "Removed stream (no longer present in channels.json)");
    }
  }
  co_return Result{};
}

namespace {
runtime::Task<Result> apply_in_turn(ChannelAdmin admin, std::string text) {
  ChannelAdmin a = admin;
  std::string t = text;
  // Lives in the coroutine's frame until the apply has finished, so the turn is held for the whole
  // change.
  auto every = co_await channel_ops().every();
  co_return co_await apply_channels_json(std::move(a), std::move(t));
}
}  // namespace

// channels is null here, so nothing reached from this path may use the channels.json store.
runtime::Task<Result> apply_channels_json(server::StatePtr state, std::string text) {
  return apply_in_turn(ChannelAdmin{.state = std::move(state), .channels = nullptr, .index_root = "indexes",
                                          .settings = {}},
                             std::move(text));
}

}  // namespace pelorin::admin
