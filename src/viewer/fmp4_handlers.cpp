/*
 * Serves a live channel as a playlist of MP4-boxed segments, and the segments themselves. The
 * playlist handler takes its own way from permit and session to the cached segments, then counts
 * the playlist for the session and its bytes for the channel before it replies. The segment
 * handler leaves the sequence to deliver_segment and supplies only a format object with the log
 * texts, cache key, body and content type. The boxed form is not kept here: each body is built
 * anew from the cached TS bytes.
 */
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "runtime/time_text.hpp"
#include "viewer/delivery.hpp"
#include "viewer/fmp4_output.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/request_log.hpp"
#include "viewer/segment_delivery.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

// The MP4-boxed variant neither starts on-request channels nor consults the cluster:
// its playlist answers 503 until the channel runs.
namespace pelorin::viewer {

namespace {

void log_response(const server::ServerState& state, const std::string& session_id, const std::string& stream,
                  std::uint32_t allowed, std::uint16_t code) {
    if (auto r = queue_client_response(state, session_id, stream, allowed, code); !r)
        spdlog::error("Failed to log client response for {}: {}", stream, r.error());
}

}  // namespace

// A refused session ends as a custom rejection here, not as the 403 reply of the other listings.
// Refusals, unknown channels and failed statistics queue no response row; the 503 and 200 replies
// do.
runtime::Task<http::Outcome> fmp4_stream_handler(std::string stream_arg, ViewerQuery query_arg,
                                                 http::PeerAddress client_arg, http::HeaderMap headers_arg,
                                                 server::StatePtr state_arg) {
    const std::string stream = std::move(stream_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    spdlog::debug("Received fMP4 stream request for {}, token={}, ip={}", stream, token_log_text(query.token),
                  client.to_string());
    // Taken before the wait for a permit, so the total logged at the end includes that wait.
    const auto started = std::chrono::steady_clock::now();
    // A local of the coroutine, so the place in the pool is held until the handler ends, on every
    // path.
    runtime::Permit permit = co_await delivery_semaphore().acquire();
    spdlog::debug("Semaphore acquired in {}ms", elapsed_ms(started));

    // Stays empty when there is no user agent, and the session check sees it that way; "Unknown"
    // is filled in for the request row alone.
    const std::optional<std::string> user_agent = request_user_agent(headers);
    auto validated = co_await validate_session(stream, query.token, client, user_agent, state,
                                               state->http_clients->api_client, RequestType::Live);
    if (!validated) co_return http::reject(http::Rejection::custom(std::move(validated.error())));
    const std::string session_id = validated->session.session_id;
    const std::string token = validated->session.token;
    const std::uint32_t allowed = validated->allowed_sessions;
    spdlog::debug("Session validated: session_id={}, token={}, stream={}, ip={}", session_id, mask_token(token),
                  stream, client.to_string());

    if (auto r = queue_client_request(*state, client_ip_text(client), user_agent.value_or("Unknown"), stream, token);
        !r)
        spdlog::error("Failed to log client request for {}: {}", stream, r.error());

    auto found = state->streams->get(stream);
    if (!found) {
        spdlog::debug("Stream {} not found", stream);
        co_return http::not_found();
    }
    // Shared ownership keeps the channel's handle usable after the wait below, even if the channel
    // is removed meanwhile.
    const std::shared_ptr<channel::StreamHandle> handle = *found;

    // A list of the handler's own: the emptiness test, the log line and the playlist all see the
    // same segments while the cache moves on.
    const std::vector<config::SegmentInfo> segments = co_await handle->processed_cache->get_segments();
    if (segments.empty()) {
        log_response(*state, session_id, stream, allowed, 503);
        co_return bare_reply(503, std::string(STREAM_STARTING_BODY));
    }

    spdlog::debug("Active sessions for stream {}: {}, allowed: {}", stream, sessions().active_count(stream), allowed);
    ViewerSession updated;
    // False means the session has gone since validation. `updated` is then not filled, so it is
    // read only on success, and the playlist is still sent.
    if (count_playlist(session_id, &updated))
        spdlog::debug("Updated session {}: playlists_downloaded={}, last_activity={}", session_id,
                      updated.playlists_downloaded, runtime::rfc3339(updated.last_activity));

    // One settings object serves both the window size and the token decision, so a change of
    // settings midway cannot mix old and new values.
    const config::SettingsPtr settings = current_settings();
    spdlog::debug("Generating fMP4 playlist for stream {}, cache size: {}", stream, segments.size());
    std::string text = generate_fmp4_playlist(segments, stream, token, settings->window_size);
    // Read before the text is moved into the reply body, after which its size can no longer be
    // relied on.
    const std::uint64_t length = text.size();

    auto stats = add_channel_traffic(*handle, length, true);
    if (!stats) {
        spdlog::error("Failed to update stats for {}: {}", stream, stats.error());
        co_return http::reject(http::Rejection::custom(fmt::format("Failed to update stats: {}", stats.error())));
    }
    // The bytes are already in the channel's watch, so a refresh request that fails does not cost
    // the viewer the playlist.
    if (auto sent = send_stats(*state, handle, stream, std::move(*stats)); !sent)
        spdlog::warn("Failed to send stats for {}: {}", stream, sent.error());

    http::Response reply = http::Response::empty(200);
    reply.headers.add("Content-Type", "application/vnd.apple.mpegurl");
    // The text is generated with this session's token and from the segments of the moment, so a
    // stored copy would hand out another viewer's token or an outdated window.
    reply.headers.add("Cache-Control", "no-store, no-cache, must-revalidate, private");
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("Keep-Alive", "timeout=10, max=30");
    reply.body = http::SharedBody::from_string(std::move(text));
    if (wants_generated_token(*settings, query)) {
        spdlog::debug("Adding X-Generated-Token header: {}", mask_token(token));
        // A token that no header can carry costs only the header; the playlist was generated with
        // the token as well.
        if (!insert_generated_token_header(reply.headers, token))
            spdlog::warn("Session token of {} cannot be a header value; X-Generated-Token left out", session_id);
    }
    log_response(*state, session_id, stream, allowed, 200);
    spdlog::debug("fMP4 stream_handler for {} completed in {}ms", stream, elapsed_ms(started));
    co_return reply;
}

namespace {

// The numbered placeholders let each text choose and reorder the arguments: `.done` uses {3} and
// {1} only, and `.validated` shows {2} before {1}. The argument positions of each message are
// therefore fixed, and a new argument belongs at the end.
constexpr SegmentTexts kFmp4SegmentTexts{
    .request = "fMP4 segment request: path={0}, token={1}, ip={2}, acquired semaphore in {3}ms",
    .redirect = "",
    .no_channel = "Stream {0} not found for segment {1}",
    .refused = "",
    .validated = "Session validated: session_id={0}, token={2}, stream={1}, ip={3}",
    .not_cached = "Segment {0} not found in cache",
    .no_session = "Session {0} not found in SESSIONS after validation for token={1}, stream={2}, ip={3}",
    .blocked = "Session {0} for token {1} on stream {2} is blocked, rejecting request",
    .counted = "Updated session {0}: bytes_downloaded={1}, segments_downloaded={2}, last_activity={3}",
    .send_failed = "Failed to send stats for {0}: {1}",
    .build_failed = "Failed to build response: {0}",
    .token_header = "Added X-Generated-Token header: {0}",
    .done = "fMP4 segment_handler for {3} completed in {1}ms",
};

// The cached TS segment boxed into one MP4 fragment.
class Fmp4Segment final : public SegmentFormat {
public:
    // The switches are inherited members, which an initializer list cannot set, so they are
    // assigned once the base is built.
    Fmp4Segment() : SegmentFormat(LogSource::fmp4, kFmp4SegmentTexts) {
        unknown_agent_to_session = false;
        logs_not_cached = false;
        counts_total_outgoing = false;
    }

    // The cache holds TS segments, so the requested tail is turned into a cache key before the
    // lookup.
    std::string cache_key(const std::string& tail) const override { return fmp4_cache_key(tail); }

    SegmentReplyBody body(config::Segment& segment, const std::string&) override {
        spdlog::debug("Found TS segment {} with {} bytes, converting to fMP4", segment.name, segment.data.size());
        // The box header and the TS bytes must sit in one buffer: the one copy per request.
        auto boxed = std::make_shared<const std::vector<std::uint8_t>>(build_fmp4_segment(segment.data.span()));
        // The body owns its boxed bytes and does not depend on the cached segment afterwards. The
        // name is changed at every ".ts": "12.ts" gives "12.fmp4".
        return SegmentReplyBody{std::move(boxed), replace_all(segment.name, ".ts", ".fmp4"), false};
    }

    std::string content_type(const std::string&) const override { return "video/mp4"; }
};

}  // namespace

runtime::Task<http::Outcome> fmp4_segment_handler(std::string tail, ViewerQuery query, http::PeerAddress client,
                                                  http::HeaderMap headers, server::StatePtr state) {
    // Passed by reference, so it has to outlive the delivery. Awaiting deliver_segment here keeps
    // this coroutine, and `format` with it, alive until the reply is ready; handing back the inner
    // task unawaited would leave it a dangling reference.
    Fmp4Segment format;
    co_return co_await deliver_segment(format, std::move(tail), std::move(query), client, std::move(headers),
                                       std::move(state));
}

}  // namespace pelorin::viewer
