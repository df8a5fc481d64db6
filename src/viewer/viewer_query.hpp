#pragma once
// What every viewer route reads from its request: the query record, the client
// address and the user agent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "runtime/text.hpp"
#include "http/router.hpp"

namespace pelorin::viewer {

struct ViewerQuery {
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> duration;
    std::optional<std::string> token;
    std::optional<std::string> utc;
    std::optional<std::string> lutc;
    std::optional<std::string> filter_tracks;  // key "filter.tracks"
};

// Form-decoded, keys exact and case-sensitive, unknown keys ignored. nullopt when a
// known key repeats, a number is not a decimal signed 64-bit value or an escape is broken.
std::optional<ViewerQuery> parse_viewer_query(std::string_view query);

using runtime::parse_decimal_i64;

// The query record of /{stream}/archive: start_time and duration required, token
// optional, unknown keys ignored; nullopt when a known key repeats or a number or an
// escape is broken.
struct ArchiveQuery {
    std::int64_t start_time = 0;
    std::int64_t duration = 0;
    std::optional<std::string> token;
};
std::optional<ArchiveQuery> parse_archive_query(std::string_view text);

// A timeshift playlist file name: "archive-{start}-{duration}.m3u8", or the same after
// "video-" or "index-" (then `prefix` holds that word).
struct DvrName {
    std::optional<std::string> prefix;
    std::int64_t start = 0;
    std::int64_t duration = 0;
};
std::optional<DvrName> parse_dvr_name(std::string_view file);

// The route filter form: the record, or the "unreadable query" refusal.
std::expected<ViewerQuery, http::Rejection> read_viewer_query(const http::Request& req);

// The TCP peer, or 0.0.0.0:0 when the server cannot tell.
http::PeerAddress client_address(const http::Request& req);

// The "User-Agent" text; "Unknown" when it holds a byte other than tab or 32..126;
// nullopt without the header.
std::optional<std::string> request_user_agent(const http::HeaderMap& headers);
// The same, with "Unknown" also for a missing header: the HLS and DASH handlers count a
// header-less viewer under that name, the MP4-boxed ones keep it apart.
std::string request_user_agent_or_unknown(const http::HeaderMap& headers);

// Whether a path segment can be a channel name at all (2 to 15 of 0-9, a-z, A-Z, "_",
// "-"), checked per byte: routes that would make a session or a row decline other names
// right after the path match, on every request.
bool may_name_channel(std::string_view name) noexcept;

// The IP part of an address as the request records store it ("0.0.0.0" for none).
std::string client_ip_text(const http::PeerAddress& address);

}  // namespace pelorin::viewer
