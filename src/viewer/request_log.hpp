#pragma once
// Request and response records of the live deliveries, written by detached tasks so
// a segment reply never waits for the database; and the "X-Generated-Token" header.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "http/router.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

// Which delivery spawns the task: it picks the failure line's wording.
enum class LogSource { hls, fmp4, dash };

// Queues one `client_requests` row on a detached task. The fMP4 member logs its
// "Attempting to log request: ..." debug line first (token masked).
void client_request_log_task(std::string ip, std::string user_agent, std::string stream_name, std::string token,
                             server::StatePtr state, LogSource source);

// Queues one `client_responses` row on a detached task.
void client_response_log_task(std::string session_id, std::string stream_name, std::uint32_t allowed_sessions,
                              std::uint16_t response_code, server::StatePtr state, LogSource source);

inline constexpr std::string_view GENERATED_TOKEN_HEADER = "x-generated-token";

// Tab, 32..126 and 128..255 only.
bool is_generated_token_header_value(std::string_view value) noexcept;

// For a reply already built (playlists, manifests): sets the header, replacing any value.
// A value that cannot be a header value leaves the reply without it; returns false then.
bool insert_generated_token_header(http::HeaderMap& headers, std::string_view value);

// For a reply still being assembled (segments): false when the token cannot be a header
// value, which the caller treats as a failure to build its reply.
[[nodiscard]] bool add_generated_token_header(http::Response& reply, std::string_view token);

// A built reply passes through; a build error becomes the refusal
// "Failed to build response: {error}" (logged at error level).
http::Outcome reject_response_build_error(std::expected<http::Response, std::string> built);

}  // namespace pelorin::viewer
