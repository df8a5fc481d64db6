#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/redirect.hpp"
#include "viewer/dash_manifest.hpp"
#include "viewer/delivery.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/request_log.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

std::string build_manifest(const std::vector<config::SegmentInfo>& segments, const std::string& stream,
                           const std::string& token, std::uint64_t window_size, std::uint64_t bandwidth) {
    MpdInput in;
    in.segments = segments;
    in.stream = stream;
    in.token = token;
    in.window_size = window_size;
    in.bandwidth_bps = bandwidth;
    return generate_mpd(in);
}

}  // namespace

runtime::Task<http::Outcome> dash_manifest_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                   http::HeaderMap headers, server::StatePtr state) {
    std::string path = stream + "/index.mpd";
    return dash_manifest_handler(std::move(stream), std::move(path), std::move(query), client, std::move(headers),
                                 std::move(state));
}

runtime::Task<http::Outcome> dash_manifest_handler(std::string stream_arg, std::string path_arg,
                                                   ViewerQuery query_arg, http::PeerAddress client_arg,
                                                   http::HeaderMap headers_arg, server::StatePtr state_arg) {
    const std::string stream = std::move(stream_arg);
    const std::string path = std::move(path_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    const auto started = std::chrono::steady_clock::now();
    const config::SettingsPtr settings = current_settings();
    spdlog::debug("DASH manifest request for {}, token={}, ip={}", stream, token_log_text(query.token),
                  client.to_string());

    auto begun = co_await start_listing(Listing::dash, stream, path, query, client, headers, state);
    if (begun.index() == 1) co_return std::move(std::get<1>(begun));
    const ListingStart start = std::move(std::get<0>(begun));
    const std::string session_id = start.session_id;
    const std::string token = start.token;
    const std::vector<config::SegmentInfo>& segments = start.segments;

    count_playlist(session_id);
    spdlog::debug("Generating DASH MPD for stream {}, cache size: {}", stream, segments.size());

    std::string text = build_manifest(segments, stream, token, settings->window_size, channel_bandwidth_bps(*start.handle));
    const std::uint64_t length = text.size();

    http::Response reply = http::Response::empty(200);
    reply.headers.add("Content-Type", "application/dash+xml");
    reply.headers.add("Cache-Control", "no-store, no-cache, must-revalidate, private");
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("Keep-Alive", "timeout=10, max=30");
    reply.headers.add("Access-Control-Allow-Origin", "*");
    reply.body = http::SharedBody::from_string(std::move(text));
    auto done = finish_listing(Listing::dash, start, stream, query, *settings, *state, std::move(reply), length,
                               started);
    co_return done;
}

runtime::Task<http::Outcome> dash_segment_handler(std::string tail_arg, ViewerQuery query_arg,
                                                  http::PeerAddress client_arg, http::HeaderMap headers_arg,
                                                  server::StatePtr state_arg) {
    const std::string tail = std::move(tail_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    runtime::Permit permit = co_await delivery_semaphore().acquire();
    const auto started = std::chrono::steady_clock::now();
    const config::SettingsPtr settings = current_settings();
    spdlog::debug("DASH segment request: path={}, token={}, ip={}", tail, token_log_text(query.token),
                  client.to_string());

    const std::string stream(channel_of_tail(tail));

    auto redirect = co_await cluster::check_cluster_redirect(stream, query, "segment", tail, state);
    if (!redirect) co_return http::reject(std::move(redirect.error()));
    if (*redirect) {
        spdlog::debug("Cluster redirect for DASH segment {}", stream);
        co_return std::move(**redirect);
    }

    auto found = state->streams->get(stream);
    if (!found) {
        spdlog::debug("Stream {} not found for DASH segment {}", stream, tail);
        co_return http::not_found();
    }
    const std::shared_ptr<channel::StreamHandle> handle = *found;

    const std::optional<std::string> user_agent = request_user_agent_or_unknown(headers);
    auto validated = co_await validate_session(stream, query.token, client, user_agent, state,
                                               state->http_clients->api_client, RequestType::Live);
    if (!validated) {
        spdlog::debug("Session validation failed for DASH segment: {}", validated.error());
        co_return session_refused_reply(validated.error());
    }
    const std::string session_id = validated->session.session_id;
    const std::string token = validated->session.token;
    const std::uint32_t allowed = validated->allowed_sessions;
    spdlog::debug("Session validated for DASH segment: session_id={}, stream={}", session_id, stream);
    client_request_log_task(client_ip_text(client), *user_agent, stream, token, state,
                            LogSource::dash);

    std::optional<config::Segment> segment = co_await handle->processed_cache->get_segment(tail);
    if (!segment) {
        spdlog::debug("DASH segment {} not found in cache", tail);
        client_response_log_task(session_id, stream, allowed, 404, state, LogSource::dash);
        co_return http::not_found();
    }
    const std::uint64_t length = segment->data.size();
    spdlog::debug("Got DASH segment {} with {} bytes", tail, length);

    switch (count_segment(session_id, length, segment->name)) {
        case SegmentCount::missing:
            spdlog::debug("Session {} not found after validation for DASH", session_id);
            co_return http::reject(http::Rejection::custom("No active session found"));
        case SegmentCount::blocked:
            spdlog::debug("Session {} is blocked, rejecting DASH request", session_id);
            client_response_log_task(session_id, stream, allowed, 403, state, LogSource::dash);
            co_return bare_reply(403, std::string(SESSION_BLOCKED_BODY));
        case SegmentCount::counted:
            break;
    }
    if (state->total_outgoing_bytes) state->total_outgoing_bytes->fetch_add(length, std::memory_order_relaxed);

    auto stats = add_channel_traffic(*handle, length, false);
    if (auto sent = send_stats(*state, handle, stream, std::move(*stats)); !sent) {
        spdlog::warn("Failed to send stats for DASH {}: {}", stream, sent.error());
        co_return http::reject(http::Rejection::custom(fmt::format("Failed to send stats: {}", sent.error())));
    }

    http::Response reply = http::Response::empty(200);
    reply.headers.add("Content-Type", std::string(dash_segment_content_type(tail)));
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("Keep-Alive", "timeout=10, max=20");
    reply.headers.add("Access-Control-Allow-Origin", "*");
    if (wants_generated_token(*settings, query)) {
        if (!add_generated_token_header(reply, token)) {
            spdlog::error("Failed to build DASH response: {}", INVALID_HEADER_VALUE);
            co_return http::reject(
                http::Rejection::custom(fmt::format("Failed to build response: {}", INVALID_HEADER_VALUE)));
        }
        spdlog::debug("Added X-Generated-Token header for DASH segment: {}", mask_token(token));
    }
    // Sent as it sits in the cache, sharing the cached buffer.
    reply.body = http::SharedBody(segment->data.shared());

    client_response_log_task(session_id, stream, allowed, 200, state, LogSource::dash);
    spdlog::debug("DASH segment handler for {} completed in {}ms", tail, elapsed_ms(started));
    co_return reply;
}

}  // namespace pelorin::viewer
