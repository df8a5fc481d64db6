#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/redirect.hpp"
#include "config/track_filter.hpp"
#include "viewer/delivery.hpp"
#include "viewer/hls_playlist.hpp"
#include "viewer/hls_segment.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/request_log.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

std::expected<std::optional<config::TrackFilter>, std::string> read_filter(const ViewerQuery& query) {
    if (!query.filter_tracks) return std::optional<config::TrackFilter>{};
    auto parsed = config::parse_track_filter(*query.filter_tracks);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional<config::TrackFilter>(std::move(*parsed));
}

http::Response playlist_reply(std::string text) {
    http::Response r = http::Response::empty(200);
    r.headers.add("Content-Type", "application/vnd.apple.mpegurl");
    r.headers.add("Cache-Control", "no-store, no-cache, must-revalidate, private");
    r.headers.add("Connection", "keep-alive");
    r.headers.add("Keep-Alive", "timeout=10, max=30");
    r.body = http::SharedBody::from_string(std::move(text));
    return r;
}

}  // namespace

runtime::Task<http::Outcome> hls_stream_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                http::HeaderMap headers, server::StatePtr state) {
    std::string path = stream + "/index.m3u8";
    return hls_stream_handler(std::move(stream), std::move(path), std::move(query), client, std::move(headers),
                              std::move(state));
}

runtime::Task<http::Outcome> hls_stream_handler(std::string stream_arg, std::string path_arg, ViewerQuery query_arg,
                                                http::PeerAddress client_arg, http::HeaderMap headers_arg,
                                                server::StatePtr state_arg) {
    const std::string stream = std::move(stream_arg);
    const std::string path = std::move(path_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    const auto started = std::chrono::steady_clock::now();
    const config::SettingsPtr settings = current_settings();
    spdlog::debug("Stream request for {}, token={}, ip={}", stream, token_log_text(query.token), client.to_string());

    auto filter = read_filter(query);
    if (!filter) {
        spdlog::warn("Invalid filter.tracks parameter '{}': {}", *query.filter_tracks, filter.error());
        co_return bare_reply(400, fmt::format("Invalid filter.tracks parameter: {}", filter.error()));
    }
    if (*filter)
        spdlog::debug("Track filter parsed: video_tracks={}, audio_tracks={}", (*filter)->video_tracks,
                      (*filter)->audio_tracks);

    auto begun = co_await start_listing(Listing::hls, stream, path, query, client, headers, state);
    if (begun.index() == 1) co_return std::move(std::get<1>(begun));
    const ListingStart start = std::move(std::get<0>(begun));
    const std::string session_id = start.session_id;
    const std::string token = start.token;
    const std::vector<config::SegmentInfo>& segments = start.segments;

    spdlog::debug("Active sessions for stream {}: {}", stream, sessions().active_count(stream));
    count_playlist(session_id);
    const config::TrackFilter* filter_ptr = *filter ? &**filter : nullptr;
    spdlog::debug("Generating playlist for stream {}, cache size: {}", stream, segments.size());
    spdlog::debug("Generating playlist for {}, filter: {}", stream, track_filter_text(filter_ptr));
    spdlog::debug("{}", filter_ptr ? "Track filter specified: generating filtered playlist"
                                   : "No track filter: generating simple playlist");
    std::string text = generate_playlist(segments, stream, token, filter_ptr, settings->window_size);
    const std::uint64_t length = text.size();

    auto done = finish_listing(Listing::hls, start, stream, query, *settings, *state,
                               playlist_reply(std::move(text)), length, started);
    co_return done;
}

runtime::Task<http::Outcome> hls_segment_handler(std::string tail_arg, ViewerQuery query_arg,
                                                 http::PeerAddress client_arg, http::HeaderMap headers_arg,
                                                 server::StatePtr state_arg) {
    const std::string tail = std::move(tail_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    const auto started = std::chrono::steady_clock::now();
    runtime::Permit permit = co_await delivery_semaphore().acquire();
    const config::SettingsPtr settings = current_settings();
    spdlog::debug("Segment request: path={}, token={}, ip={}", tail, token_log_text(query.token), client.to_string());

    const std::string stream(channel_of_tail(tail));

    auto filter = read_filter(query);
    if (!filter) {
        spdlog::warn("Invalid filter.tracks parameter for segment '{}': {}", *query.filter_tracks, filter.error());
        co_return bare_reply(400, fmt::format("Invalid filter.tracks parameter: {}", filter.error()));
    }
    if (*filter)
        spdlog::debug("Track filter parsed for segment: video_tracks={}, audio_tracks={}", (*filter)->video_tracks,
                      (*filter)->audio_tracks);

    auto redirect = co_await cluster::check_cluster_redirect(stream, query, "segment", tail, state);
    if (!redirect) co_return http::reject(std::move(redirect.error()));
    if (*redirect) {
        spdlog::debug("Cluster redirect for segment {}", tail);
        co_return std::move(**redirect);
    }

    auto found = state->streams->get(stream);
    if (!found) {
        spdlog::debug("Stream {} not found for segment {}", stream, tail);
        co_return http::not_found();
    }
    const std::shared_ptr<channel::StreamHandle> handle = *found;

    const std::optional<std::string> user_agent = request_user_agent_or_unknown(headers);
    auto validated = co_await validate_session(stream, query.token, client, user_agent, state,
                                               state->http_clients->api_client, RequestType::Live);
    if (!validated) {
        spdlog::debug("Session validation failed: {}", validated.error());
        co_return session_refused_reply(validated.error());
    }
    const std::string session_id = validated->session.session_id;
    const std::string token = validated->session.token;
    const std::uint32_t allowed = validated->allowed_sessions;
    spdlog::debug("Session validated: session_id={}, stream={}", session_id, stream);
    client_request_log_task(client_ip_text(client), *user_agent, stream, token, state,
                            LogSource::hls);

    std::optional<config::Segment> segment = co_await handle->processed_cache->get_segment(tail);
    if (!segment) {
        spdlog::debug("Segment {} not found in cache", tail);
        client_response_log_task(session_id, stream, allowed, 404, state, LogSource::hls);
        co_return http::not_found();
    }
    spdlog::debug("Got segment {} with {} bytes", segment->name, segment->data.size());

    const config::TrackFilter* filter_ptr = *filter ? &**filter : nullptr;
    SegmentBody body = segment_body(*segment, filter_ptr);
    const std::uint64_t length = body.bytes.size();
    spdlog::debug("Serving segment {} with {} bytes (filter applied: {})", segment->name, length, body.filter_given);

    switch (count_segment(session_id, length, segment->name)) {
        case SegmentCount::missing:
            spdlog::debug("Session {} not found after validation", session_id);
            co_return http::reject(http::Rejection::custom("No active session found"));
        case SegmentCount::blocked:
            spdlog::debug("Session {} is blocked, rejecting request", session_id);
            client_response_log_task(session_id, stream, allowed, 403, state, LogSource::hls);
            co_return bare_reply(403, std::string(SESSION_BLOCKED_BODY));
        case SegmentCount::counted:
            break;
    }
    if (state->total_outgoing_bytes) state->total_outgoing_bytes->fetch_add(length, std::memory_order_relaxed);

    auto stats = add_channel_traffic(*handle, length, false);
    if (auto sent = send_stats(*state, handle, stream, std::move(*stats)); !sent) {
        spdlog::warn("Failed to send stats for {}: {}", stream, sent.error());
        co_return http::reject(http::Rejection::custom(fmt::format("Failed to send stats: {}", sent.error())));
    }

    // The reply shares the cached (or freshly filtered) buffer: no copy per request.
    http::Response reply = http::Response::empty(200);
    reply.headers.add("Content-Type", "video/mp2t");
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("Keep-Alive", "timeout=10, max=20");
    if (wants_generated_token(*settings, query)) {
        if (!add_generated_token_header(reply, token))
            co_return reject_response_build_error(std::unexpected(std::string(INVALID_HEADER_VALUE)));
        spdlog::debug("Added X-Generated-Token header: {}", mask_token(token));
    }
    if (filter_ptr) {
        reply.headers.add("X-Track-Filter-Applied", "true");
        reply.headers.add("X-Track-Filter", config::format_track_filter(filter_ptr->original_order));
    }
    reply.body = http::SharedBody(body.bytes.shared());

    client_response_log_task(session_id, stream, allowed, 200, state, LogSource::hls);
    spdlog::debug("Segment handler for {} completed in {}ms (filtered: {})", tail, elapsed_ms(started),
                  body.filter_given);
    co_return reply;
}

}  // namespace pelorin::viewer
