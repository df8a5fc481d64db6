/*
 * Hands the request and response records of live deliveries to the database log and puts the
 * generated token into reply headers. The two log functions do their work in the caller, drop the
 * record when there is no database and turn a failed hand-over into an error line, not into a
 * failed reply. The two header functions share one validity check and leave the headers untouched
 * when it fails.
 */
#include "viewer/request_log.hpp"

#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

// The queueing call never waits for room, so the record is handed over on the spot:
// the reply is not held up and no task per segment is needed.

void client_request_log_task(std::string ip, std::string user_agent, std::string stream_name, std::string token,
                             server::StatePtr state, LogSource source) {
    // The level is tested first, so masking the token costs nothing while debug logging is off.
    if (source == LogSource::fmp4 && spdlog::should_log(spdlog::level::debug))
        spdlog::debug("Attempting to log request: ip={}, user_agent={}, stream={}, token={}", ip, user_agent,
                      stream_name, mask_token(token));
    if (!state || !state->db) return;
    // The record takes stream_name by move, so the failure line below needs its own copy.
    std::string stream_copy = stream_name;
    auto r = db::try_log_record(*state->db, db::ClientRequest{std::move(ip), std::move(stream_name),
                                                              std::move(user_agent), std::move(token),
                                                              std::chrono::system_clock::now()});
    if (!r) {
        if (source == LogSource::dash)
            spdlog::error("Failed to log DASH client request for {}: {}", stream_copy, r.error().text());
        else
            spdlog::error("Failed to log client request for {}: {}", stream_copy, r.error().text());
    }
}

void client_response_log_task(std::string session_id, std::string stream_name, std::uint32_t allowed_sessions,
                              std::uint16_t response_code, server::StatePtr state, LogSource source) {
    if (!state || !state->db) return;
    std::string stream_copy = stream_name;
    auto r = db::try_log_record(*state->db,
                                db::ClientResponse{std::move(session_id), std::move(stream_name),
                                                   std::chrono::system_clock::now(), allowed_sessions, response_code});
    if (!r) {
        if (source == LogSource::dash)
            spdlog::error("Failed to log DASH client response for {}: {}", stream_copy, r.error().text());
        else
            spdlog::error("Failed to log client response for {}: {}", stream_copy, r.error().text());
    }
}

bool is_generated_token_header_value(std::string_view value) noexcept {
    // The unsigned type matters: where plain char is signed, byte 233 would read as -23 and be
    // refused as below 32. An empty value passes; CR (13) and LF (10) do not, so a value cannot
    // begin a new header line.
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c == 127)) return false;
    return true;
}

bool insert_generated_token_header(http::HeaderMap& headers, std::string_view value) {
    if (!is_generated_token_header_value(value)) return false;
    headers.set(std::string(GENERATED_TOKEN_HEADER), std::string(value));
    return true;
}

bool add_generated_token_header(http::Response& reply, std::string_view token) {
    if (!is_generated_token_header_value(token)) return false;
    reply.headers.add(std::string(GENERATED_TOKEN_HEADER), std::string(token));
    return true;
}

// Takes the result by value so that a built reply can be moved out.
http::Outcome reject_response_build_error(std::expected<http::Response, std::string> built) {
    if (built) return std::move(*built);
    auto message = fmt::format("Failed to build response: {}", built.error());
    spdlog::error("{}", message);
    return http::reject(http::Rejection::custom(std::move(message)));
}

}  // namespace pelorin::viewer
