#pragma once
// The caching proxy to an upstream server's archive, for channels whose timeshift
// comes from the server they pull from (`archive_proxy_source`).
//
// Upstream playlists are rewritten to names under this server: each line is
// resolved against the upstream archive's base and kept only when it stays on
// that scheme, host and port and below its path, so the viewer's token is only
// ever appended to a name this server serves and no upstream line can send this
// server, or the viewer, to a third host.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

inline constexpr std::size_t kProxyPlaylistCap = 8 << 20;
inline constexpr std::size_t kProxySegmentCap = 64 << 20;

// A source URL as it is fetched: "hls://" read as "http://".
std::string upstream_http_url(std::string_view source_url);

// The token the upstream archive expects: the value after the last "token=" of the
// source URL, up to the next "&" (the whole text up to the first "&" without one).
std::string source_token(std::string_view source_url);

// The upstream archive's base of a source URL: "hls://" read as "http://", query
// dropped, the playlist file name cut off, no trailing "/". The error is the
// URL parser's.
std::expected<std::string, std::string> upstream_base(std::string_view source_url);

// The text with the value of every "token=" masked, for log lines.
std::string mask_token_params(std::string_view text);

struct UpstreamPlaylist {
  std::uint32_t target_duration = 5;
  std::optional<std::chrono::system_clock::time_point> program_date_time;  // the first readable one
  std::vector<std::string> segment_lines;                                  // whole, query included
  // Each line's own duration: the #EXTINF read last before it, when it reads as one.
  std::vector<std::optional<double>> segment_durations;
};
UpstreamPlaylist parse_upstream_playlist(std::string_view body);

struct UpstreamEntry {
  std::string local_name;   // the path below the base, no query: what viewers request here
  std::string source_name;  // the same with the line's own query: what is fetched upstream
};
// nullopt for a line that does not resolve to a name below the base on the same
// scheme, host and port, or whose name would not read back as that relative path
// in the viewer's playlist (a first segment with ":", an empty, "." or ".." segment).
std::optional<UpstreamEntry> resolve_upstream_entry(std::string_view base, std::string_view line);

// The timeshift playlist of a proxied channel, built from the upstream archive's
// playlist of the same window. `token` is the viewer's (session) token.
runtime::Task<std::expected<std::string, http::Rejection>> proxy_archive_playlist(config::StreamConfig config,
                                                                                  std::int64_t start_time,
                                                                                  std::string duration,
                                                                                  std::string token,
                                                                                  server::StatePtr state);

// One segment of a proxied channel: through the mapping the viewer's playlist made
// (`segment_name` without query, `token` the viewer's), else fetched by its time.
// The caller holds the pending mark of `segment_name`.
runtime::Task<std::expected<config::Bytes, http::Rejection>> proxy_archive_segment(config::StreamConfig config,
                                                                                   std::string segment_name,
                                                                                   std::string token,
                                                                                   server::StatePtr state);

// One mapped upstream segment, the channel's sources tried in order. Touches no cache.
runtime::Task<std::expected<config::Bytes, http::Rejection>> fetch_proxy_segment(std::string source_name,
                                                                                 config::StreamConfig config,
                                                                                 server::StatePtr state);

// A segment without mapping, by the time in its name, from each source in turn;
// cached under its name.
runtime::Task<std::expected<config::Bytes, http::Rejection>> direct_fetch_segment(std::string segment_name,
                                                                                  config::StreamConfig config,
                                                                                  server::StatePtr state);

}  // namespace pelorin::viewer
