/*
 * Adds channels from a JSON body that holds one stream config or an array of them. The whole body
 * is parsed before anything changes; then each config is validated and put into the in-memory
 * stream map, and started when it is active and always on. What got into the map is appended to
 * the channels file in a single change at the end. A config that fails validation or whose name is
 * taken is skipped and reported in the reply, without stopping the rest.
 */
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "admin/channel_admin.hpp"
#include "admin/channel_ops.hpp"

namespace pelorin::admin {

namespace {

using namespace std::chrono_literals;
using Configs = std::vector<config::StreamConfig>;

std::expected<Configs, std::string> read_body(const nlohmann::json& body) {
  Configs out;
  if (!body.is_array()) {
    auto one = config::deserialize_stream_config(body);
    if (!one) return std::unexpected(fmt::format("Failed to parse stream config: {}", one.error()));
    out.push_back(std::move(*one));
    return out;
  }
  // One unreadable element fails the whole request, so a half-read list is never registered. An
  // empty array is no error and yields an empty list.
  for (const auto& element : body) {
    auto c = config::deserialize_stream_config(element);
    if (!c) return std::unexpected(fmt::format("Failed to parse stream configs: {}", c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// Appends what the file does not name yet; a name it holds keeps its entry.
config::ChannelsFile::Mutator append_new(server::StatePtr state, Configs added) {
  // The closure owns its data because it runs after this function has returned. Names are compared
  // with the list as stored at that time, and skipping them all still counts as success.
  return [state = std::move(state), added = std::move(added)](Configs& stored) -> std::expected<void, std::string> {
    for (const auto& c : added) {
      const bool present =
          std::any_of(stored.begin(), stored.end(), [&](const config::StreamConfig& s) { return s.name == c.name; });
      if (present) {
        stream_log(*state, c.name, "WARN", "Stream already exists in channels.json, skipping");
      } else {
        stored.push_back(c);
      }
    }
    return {};
  };
}

http::Outcome result_of(const server::ServerState& state, std::size_t added, const std::vector<std::string>& errors) {
  // Partial success is a success: 2 added and 1 error gives a plain reply that lists the error. An
  // empty array also passes, with "added 0"; only errors with nothing added are refused.
  if (added > 0 || errors.empty()) {
    std::string message = fmt::format("Successfully added {} stream(s)", added);
    if (!errors.empty()) message += fmt::format(". Errors: {}", fmt::join(errors, "; "));
    stream_log(state, "all", "INFO", message);
    return plain_reply(std::move(message));
  }
  std::string joined = fmt::format("{}", fmt::join(errors, "; "));
  stream_log(state, "all", "ERROR", "Failed to add streams: " + joined);
  return refuse(std::move(joined));
}

}  // namespace

runtime::Task<http::Outcome> add_streams_handler(ChannelAdmin admin, nlohmann::json body) {
  const server::StatePtr state = admin.state;
  auto configs = read_body(body);
  if (!configs) co_return refuse(configs.error());

  // Held until the handler returns, so it spans both the registration and the file change.
  auto every = co_await channel_ops().every();
  auto ex = co_await boost::asio::this_coro::executor;
  Configs added;
  std::vector<std::string> errors;
  for (auto& cfg : *configs) {
    const std::string name = cfg.name;
    if (auto valid = config::validate_stream_config(cfg); !valid) {
      stream_log(*state, name, "ERROR", "Validation failed: " + valid.error());
      errors.push_back(fmt::format("Stream '{}': {}", name, valid.error()));
      continue;
    }
    // Spares building a handle for a known name; the insert below decides. A name given twice in
    // one body registers once, and its second entry becomes an error.
    bool taken = state->streams->contains(name);
    std::shared_ptr<channel::StreamHandle> handle;
    if (!taken) {
      handle = co_await new_handle(admin, cfg);
      // Two requests adding one name at once: the later one finds it taken.
      taken = !state->streams->try_insert(name, handle);
    }
    if (taken) {
      stream_log(*state, name, "WARN", "Stream already exists in memory, skipping");
      errors.push_back(fmt::format("Stream '{}' already exists", name));
      continue;
    }
    added.push_back(cfg);
    stream_log(*state, name, "INFO", "Stream registered");
    if (cfg.status == "always_active" && cfg.is_active) {
      handle->stop_tx.send(true);
      spawn_run(ex, state, *handle, name);
      // Each started stream delays the file change and the reply: ten of them add at least a
      // second.
      co_await runtime::sleep_for(100ms);
      stream_log(*state, name, "INFO", "Started always_active stream");
    }
  }

  // Taken before the move below empties the list. It counts streams registered in memory,
  // including those the file already names.
  const std::size_t count = added.size();
  auto mutate = append_new(state, std::move(added));
  auto saved = co_await admin.channels->change(std::move(mutate), config::FileWaitBounds::none(), true);
  if (!saved) co_return channels_file_refusal(*state, "all", saved.error(), "Failed to write streams: ");
  co_return result_of(*state, count, errors);
}

}  // namespace pelorin::admin
