#pragma once
// Timeshift playlists and archive ("dvr-") segments as the viewer routes hand
// them over. Each validates the viewer session itself.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer {

// One timeshift playlist. `duration` is decimal text (a text that is not a whole
// number falls back to the query's duration, else 3600 s for the status check);
// `prefix` is "index" or "video" for those DVR file names, absent for "archive-…"
// names and the query form.
runtime::Task<http::Outcome> handle_archive_request(std::string stream, std::int64_t start_time, std::string duration,
                                                    std::optional<std::string> prefix, ViewerQuery query,
                                                    http::PeerAddress client, http::HeaderMap headers,
                                                    server::StatePtr state);

// One archive segment: `segment_path` is the path after "{channel}/" and begins with
// "dvr-"; `token` is empty when the query has none.
runtime::Task<std::expected<config::Bytes, http::Rejection>> handle_archive_segment_request(
    config::StreamConfig config, std::string segment_path, std::string token, http::PeerAddress client,
    std::string user_agent, server::StatePtr state);

// Counts one archive reply on the viewer's session and the channel's statistics and
// queues its database rows. `request` is "playlist" or the segment name.
void update_session_stats(const http::PeerAddress& client, const std::string& session_id, const std::string& stream,
                          const std::string& request, const server::ServerState& state, std::uint64_t bytes,
                          const std::optional<std::string>& user_agent, std::uint32_t allowed_sessions,
                          std::uint16_t status, bool playlist);

}  // namespace pelorin::viewer
