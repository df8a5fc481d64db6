/*
 * Runs one live segment request from the delivery permit to the finished reply, calling the given
 * format for the steps that differ between outputs. Early steps can end the request with a
 * redirect, a refusal or a 404; counting starts only after the segment has been found and its body
 * built. The reply is assembled last, once session and channel traffic has been counted and the
 * statistics sent. The format is borrowed by reference across every suspension, so its owner must
 * keep it alive until the task ends.
 */
#include "viewer/segment_delivery.hpp"

#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/redirect.hpp"
#include "runtime/time_text.hpp"
#include "viewer/delivery.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

// Masked tokens and address texts cost allocations: built only when the line is written.
bool debugging() { return spdlog::should_log(spdlog::level::debug); }

}  // namespace

runtime::Task<http::Outcome> deliver_segment(SegmentFormat& format, std::string tail_arg, ViewerQuery query_arg,
                                             http::PeerAddress client_arg, http::HeaderMap headers_arg,
                                             server::StatePtr state_arg) {
    const std::string tail = std::move(tail_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);
    const SegmentTexts& t = format.texts;

    // The clock starts before the wait for the permit, so the request line shows the wait alone
    // and the closing line the whole time.
    const auto started = std::chrono::steady_clock::now();
    // The permit is a local of the coroutine, so it is held through all the steps below and given
    // up on every return, early ones included.
    runtime::Permit permit = co_await delivery_semaphore().acquire();
    // One settings snapshot serves the whole request; the token header decision near the end reads
    // this same one.
    const config::SettingsPtr settings = current_settings();
    if (debugging())
        spdlog::debug(fmt::runtime(t.request), tail, token_log_text(query.token), client.to_string(),
                      elapsed_ms(started));

    const std::string stream(channel_of_tail(tail));
    // The format hands back a complete outcome, so it can end the request with a reply as well as
    // with a rejection.
    if (auto refused = format.check(query)) co_return std::move(*refused);

    // An empty text switches off the redirect step itself, not just its log line.
    if (!t.redirect.empty()) {
        auto redirect = co_await cluster::check_cluster_redirect(stream, query, "segment", tail, state);
        if (!redirect) co_return http::reject(std::move(redirect.error()));
        // Two layers: the outer result reports a failed check, the inner optional holds a redirect
        // reply. An empty optional means the segment is delivered from here.
        if (*redirect) {
            spdlog::debug(fmt::runtime(t.redirect), stream, tail);
            co_return std::move(**redirect);
        }
    }

    auto found = state->streams->get(stream);
    if (!found) {
        spdlog::debug(fmt::runtime(t.no_channel), stream, tail);
        co_return http::not_found();
    }
    // An owning copy keeps the channel alive over the suspensions below, even if it leaves the
    // stream table meanwhile.
    const std::shared_ptr<channel::StreamHandle> handle = *found;

    const std::optional<std::string> user_agent = request_user_agent(headers);
    // Two versions of the agent are kept: the session may be told that there is none, while the
    // request row below shows "Unknown" in either case.
    std::optional<std::string> session_agent = user_agent;
    if (format.unknown_agent_to_session && !session_agent) session_agent = "Unknown";
    auto validated = co_await validate_session(stream, query.token, client, std::move(session_agent), state,
                                               state->http_clients->api_client, RequestType::Live);
    if (!validated) {
        // A format without a refusal text gets a rejection for the outer handler to answer; the
        // others get a reply built here.
        if (t.refused.empty()) co_return http::reject(http::Rejection::custom(std::move(validated.error())));
        spdlog::debug(fmt::runtime(t.refused), validated.error());
        co_return session_refused_reply(validated.error());
    }
    const std::string session_id = validated->session.session_id;
    const std::string token = validated->session.token;
    const std::uint32_t allowed = validated->allowed_sessions;
    if (debugging())
        spdlog::debug(fmt::runtime(t.validated), session_id, stream, mask_token(token), client.to_string());
    // Written only after validation, so a refused viewer leaves no request row.
    client_request_log_task(client_ip_text(client), user_agent.value_or("Unknown"), stream, token, state,
                            format.source);

    // After a successful try an empty value is a settled miss. Only a try that returns false leads
    // to the awaited lookup, which is why the key is moved there and not before.
    std::optional<config::Segment> segment;
    std::string key = format.cache_key(tail);
    // Without a coroutine step unless a writer is changing the list right now.
    if (!handle->processed_cache->try_get_segment(key, segment))
        segment = co_await handle->processed_cache->get_segment(std::move(key));
    if (!segment) {
        spdlog::debug(fmt::runtime(t.not_cached), tail);
        if (format.logs_not_cached) client_response_log_task(session_id, stream, allowed, 404, state, format.source);
        co_return http::not_found();
    }
    SegmentReplyBody body = format.body(*segment, tail);
    segment.reset();  // the reply holds what it needs of the cached segment
    // Read before the buffer is moved into the reply. A format that returns no buffer counts as
    // zero bytes.
    const std::uint64_t length = body.bytes ? body.bytes->size() : 0;

    // The session's copy costs allocations under its shard lock: taken only for the line that shows it.
    ViewerSession updated;
    const bool show_count = !t.counted.empty() && debugging();
    // The session can have gone since validation, because the coroutine may have been suspended in
    // between. A missing session ends in a rejection without a response row, a blocked one in a
    // 403 with a row.
    switch (count_segment(session_id, length, body.name, show_count ? &updated : nullptr)) {
        case SegmentCount::missing:
            if (debugging())
                spdlog::debug(fmt::runtime(t.no_session), session_id, mask_token(token), stream, client.to_string());
            co_return http::reject(http::Rejection::custom("No active session found"));
        case SegmentCount::blocked:
            if (debugging()) spdlog::debug(fmt::runtime(t.blocked), session_id, mask_token(token), stream);
            client_response_log_task(session_id, stream, allowed, 403, state, format.source);
            co_return bare_reply(403, std::string(SESSION_BLOCKED_BODY));
        case SegmentCount::counted:
            if (show_count)
                spdlog::debug(fmt::runtime(t.counted), session_id, updated.bytes_downloaded,
                              updated.segments_downloaded, runtime::rfc3339(updated.last_activity));
            break;
    }
    // Relaxed order is enough for a running total that publishes no other data. The counter is
    // optional, hence the null check.
    if (format.counts_total_outgoing && state->total_outgoing_bytes)
        state->total_outgoing_bytes->fetch_add(length, std::memory_order_relaxed);

    auto stats = add_channel_traffic(*handle, length, false);
    // A failed send ends the request with a rejection, before any reply or 200 row exists.
    if (auto sent = send_stats(*state, handle, stream, std::move(*stats)); !sent) {
        spdlog::warn(fmt::runtime(t.send_failed), stream, sent.error());
        co_return http::reject(http::Rejection::custom(fmt::format("Failed to send stats: {}", sent.error())));
    }

    http::Response reply = http::Response::empty(200);
    // Room for the three fixed headers, the open-origin one, the token one and one of the format's
    // own.
    reply.headers.reserve(6);
    reply.headers.add("Content-Type", format.content_type(tail));
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("Keep-Alive", "timeout=10, max=20");
    if (format.open_origin) reply.headers.add("Access-Control-Allow-Origin", "*");
    if (wants_generated_token(*settings, query)) {
        // Fails when the token cannot be a header value; the request is then rejected instead of
        // being answered without the header.
        if (!add_generated_token_header(reply, token)) {
            spdlog::error(fmt::runtime(t.build_failed), INVALID_HEADER_VALUE);
            co_return http::reject(
                http::Rejection::custom(fmt::format("Failed to build response: {}", INVALID_HEADER_VALUE)));
        }
        if (debugging()) spdlog::debug(fmt::runtime(t.token_header), mask_token(token));
    }
    format.add_trailing_headers(reply);
    // The reply shares the cached (or freshly built) buffer: no copy per request.
    reply.body = http::SharedBody(std::move(body.bytes));

    // Comes after the last step that can refuse, so a 200 row stands for a reply that was fully
    // built.
    client_response_log_task(session_id, stream, allowed, 200, state, format.source);
    // Only the bytes were moved out of the body above, so its filter flag can still be read.
    spdlog::debug(fmt::runtime(t.done), tail, elapsed_ms(started), body.filter_given, stream);
    co_return reply;
}

}  // namespace pelorin::viewer
