#pragma once
// The channel administration operations behind the admin routes. Each takes
// what its route read from the request and answers with the reply or the
// refusal that the rejection handler turns into the error reply.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "admin/channel_common.hpp"
#include "admin/log_time_query.hpp"
#include "config/stream_config.hpp"
#include "http/router.hpp"
#include "runtime/json_record.hpp"
#include "runtime/task.hpp"

namespace pelorin::admin {

// Body of the transcoding edit: both keys required.
struct TranscodingUpdate {
  bool transcode = false;
  config::TranscodeSettings transcode_settings;
};

// POST /api/streams/add: one definition or an array of them.
runtime::Task<http::Outcome> add_streams_handler(ChannelAdmin admin, nlohmann::json body);

// GET /api/streams/{name}/config: the definition the running channel uses.
runtime::Task<http::Outcome> get_stream_config_handler(ChannelAdmin admin, std::string name);
// PUT /api/streams/{name}/edit, without and with the 5-second limit of the route.
runtime::Task<http::Outcome> edit_stream(ChannelAdmin admin, std::string name, config::StreamConfig config);
runtime::Task<http::Outcome> edit_stream_route(ChannelAdmin admin, std::string name, config::StreamConfig config);

// POST /api/stream/{name}/toggle/{enabled}, without and with the 5-second limit.
runtime::Task<http::Outcome> toggle_stream(ChannelAdmin admin, std::string name, bool enabled);
runtime::Task<http::Outcome> toggle_stream_route(ChannelAdmin admin, std::string name, bool enabled);

// POST /api/streams/{name}/restart, POST /api/restart_streams, GET /api/reload_config.
runtime::Task<http::Outcome> restart_stream_handler(ChannelAdmin admin, std::string name);
runtime::Task<http::Outcome> restart_streams_handler(ChannelAdmin admin);
runtime::Task<http::Outcome> reload_config_handler(ChannelAdmin admin);

// DELETE /api/streams/{name}/delete.
runtime::Task<http::Outcome> delete_stream_handler(ChannelAdmin admin, std::string name);

// GET /api/broadcast_status and GET /api/streams.
runtime::Task<http::Outcome> get_streams_handler(ChannelAdmin admin);
runtime::Task<http::Outcome> list_stream_configs_handler(ChannelAdmin admin);

// PUT /api/streams/{name}/edit_transcoding.
runtime::Task<http::Outcome> edit_transcoding_handler(ChannelAdmin admin, std::string name, TranscodingUpdate update);

// POST /api/streams/logs/{name} ("all" for every channel).
runtime::Task<http::Outcome> stream_logs_handler(ChannelAdmin admin, std::string name, LogTimeQuery query);

}  // namespace pelorin::admin

template <>
struct pelorin::runtime::json::Record<pelorin::admin::TranscodingUpdate> {
  using T = pelorin::admin::TranscodingUpdate;
  static constexpr std::string_view name = "TranscodingUpdate";
  static constexpr auto fields =
      std::make_tuple(field("transcode", &T::transcode), field("transcode_settings", &T::transcode_settings));
};
