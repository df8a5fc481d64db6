#pragma once
// Archive playback as the viewer routes call it: timeshift playlists and archive
// ("dvr-") segments. Each validates the viewer session itself.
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

namespace pelorin::archive {

// One timeshift playlist. `duration` is decimal text (a text that is not a whole number
// counts as 3600 s); `prefix` is "index" or "video" for those DVR file names, absent for
// "archive-…" names and the query form. Answers a complete reply or refuses.
runtime::Task<http::Outcome> handle_archive_request(std::string stream, std::int64_t start_time, std::string duration,
                                                    std::optional<std::string> prefix, viewer::ViewerQuery query,
                                                    http::PeerAddress client, http::HeaderMap headers,
                                                    server::StatePtr state);

// One archive segment: `segment_path` is the path after "{channel}/" and begins with
// "dvr-"; `token` is empty when the query has none.
runtime::Task<std::expected<config::Bytes, http::Rejection>> handle_archive_segment_request(
    config::StreamConfig config, std::string segment_path, std::string token, http::PeerAddress client,
    std::string user_agent, server::StatePtr state);

}  // namespace pelorin::archive
