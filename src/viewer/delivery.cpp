/*
 * Holds the steps that live deliveries share: permits, short replies, database rows, and the
 * traffic and session counters. For a playlist or manifest, start_listing does the work that
 * precedes the text and yields either a ListingStart or the finished outcome. The caller then
 * builds its text and passes it to finish_listing, which counts the bytes and queues the 200 row.
 * The permit travels inside ListingStart, so the caller has to keep that object until the listing
 * is done. Bytes are added to the channel's stats watch before a refresh is requested, because the
 * refresh reads them from there.
 */
#include "viewer/delivery.hpp"

#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stats_refresh.hpp"
#include "cluster/redirect.hpp"
#include "db/database.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/request_log.hpp"
#include "viewer/session_validate.hpp"
#include "runtime/time_text.hpp"
#include "viewer/session_store.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {
// The trailing space belongs to the prefix test: "Forbidden:x" does not match and becomes
// "Forbidden: Forbidden:x".
constexpr std::string_view kForbidden = "Forbidden: ";
// What a bounded channel without receivers reports.
constexpr std::string_view kClosed = "channel closed";

// The session's duration follows its last activity.
void touch(ViewerSession& s, ViewerSession::SysTime now) {
    // The duration is worked out from the start time instead of being added up, so a delivery that
    // was not counted causes no drift. Fractions are cut off: 59.9 s after the start gives 59.
    s.last_activity = now;
    s.duration = std::chrono::duration_cast<std::chrono::seconds>(now - s.start_time).count();
}
}  // namespace

// The static is built by the first call, even when several threads make it at once, and all
// callers share that one pool.
runtime::AsyncSemaphore& delivery_semaphore() {
    static runtime::AsyncSemaphore semaphore(DELIVERY_PERMITS);
    return semaphore;
}

http::Response bare_reply(unsigned status, std::string body) {
    auto r = http::Response::empty(status);
    r.body = http::SharedBody::from_string(std::move(body));
    return r;
}

http::Response session_refused_reply(std::string_view message) {
    if (message.starts_with(kForbidden)) return bare_reply(403, std::string(message));
    std::string body(kForbidden);
    body += message;
    return bare_reply(403, std::move(body));
}

// The result points into the characters of `tail` and must not outlive them. "news/12.ts" gives
// "news", and "/12.ts" gives an empty view.
std::string_view channel_of_tail(std::string_view tail) {
    auto slash = tail.find('/');
    return slash == std::string_view::npos ? tail : tail.substr(0, slash);
}

// Only the presence of the token counts: one that is present but empty is still the viewer's own.
bool wants_generated_token(const config::Settings& settings, const ViewerQuery& query) {
    return settings.allow_no_token && !query.token.has_value();
}

std::string token_log_text(const std::optional<std::string>& token) {
    return token ? mask_token(*token) : std::string("None");
}

// The steady clock keeps the figure right when the system time is set during a request; 1.9 ms
// reads as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The record is stamped with the time of queuing. A failure comes back as text for the caller to
// log.
std::expected<void, std::string> queue_client_request(const server::ServerState& state, std::string ip,
                                                      std::string user_agent, std::string stream, std::string token) {
    if (!state.db) return {};  // a state without database (benchmarks) keeps no records
    auto r = db::try_log_record(*state.db, db::ClientRequest{std::move(ip), std::move(stream), std::move(user_agent),
                                                             std::move(token), std::chrono::system_clock::now()});
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<void, std::string> queue_client_response(const server::ServerState& state, std::string session_id,
                                                       std::string stream, std::uint32_t allowed,
                                                       std::uint16_t code) {
    // Success, as for the request row, so that a state without a database does not log an error on
    // each reply.
    if (!state.db) return {};
    auto r = db::try_log_record(*state.db, db::ClientResponse{std::move(session_id), std::move(stream),
                                                              std::chrono::system_clock::now(), allowed, code});
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<channel::StreamStats, std::string> add_channel_traffic(channel::StreamHandle& handle,
                                                                     std::uint64_t bytes, bool require_receiver) {
    // Tested before anything is changed, so a refused delivery leaves the counters as they were.
    if (require_receiver && handle.stream_stats_tx.receiver_count() == 0)
        return std::unexpected(std::string(kClosed));
    // Read before the watch's lock is taken, so two deliveries can store their times in the
    // opposite order. The max below settles that: with 1005 stored, a late 1003 leaves 1005.
    const std::int64_t now = runtime::unix_seconds(std::chrono::system_clock::now());
    channel::StreamStats updated;
    handle.stream_stats_tx.send_modify([&](channel::StreamStats& s) {
        s.outgoing_traffic += bytes;
        s.last_update_time = std::max(s.last_update_time, now);  // never back
        // Copied inside the same step, so the returned figures include this delivery and nothing
        // added after it.
        updated = s;
    });
    return updated;
}

std::expected<void, std::string> send_stats(const server::ServerState& state,
                                            const std::shared_ptr<channel::StreamHandle>& handle,
                                            const std::string& stream, channel::StreamStats stats) {
    // Tested before the claim, so this exit has no claim to give back.
    if (!state.stats_tx) return std::unexpected(std::string(kClosed));
    // A refresh already queued, the next one (at most kRefreshSpacing on) or the loop's round
    // reads this delivery's bytes from the watch: a request wakes nobody. Its receiver is not
    // asked here: that lock, taken by every delivery, held the connection threads up; a
    // receiver gone is found by the send of the next claim.
    if (!channel::claim_stats_refresh(handle)) return {};
    if (state.stats_tx->send(channel::StatsMessage{std::move(stats), stream, std::nullopt}) == 0) {
        // No receiver got the message, so no refresh will come of it. Keeping the claim would make
        // later deliveries rely on a refresh that is not queued.
        channel::release_stats_refresh(*handle);
        return std::unexpected(std::string(kClosed));
    }
    return {};
}

// Without `updated` the store counts by its own method. With it, the general update runs, and the
// record is copied after the counter and the times have changed.
bool count_playlist(const std::string& session_id, ViewerSession* updated) {
    const auto now = std::chrono::system_clock::now();
    if (!updated) return sessions().count_playlist(session_id, now);
    return sessions().update(session_id, [&](ViewerSession& s) {
        ++s.playlists_downloaded;
        touch(s, now);
        if (updated) *updated = s;
    });
}

SegmentCount count_segment(const std::string& session_id, std::uint64_t bytes, const std::string& segment_name,
                           ViewerSession* updated) {
    return sessions().count_segment(session_id, bytes, segment_name, std::chrono::system_clock::now(), updated);
}

std::uint64_t channel_bandwidth_bps(const channel::StreamHandle& handle) {
    // The rate is copied out in this one statement, so nothing borrowed from the watch is held
    // during the checks and the arithmetic.
    auto kbps = handle.stream_stats_rx.borrow().bitrate_kbps;
    // Must come before the rounding, as llround has no defined result for NaN or infinity. Zero
    // and negative rates also count as not measured.
    if (!kbps || !std::isfinite(*kbps) || *kbps <= 0) return 0;
    // Rounded to the nearest bit: 1234.5678 kbit/s is 1234567.8 and gives 1234568.
    return static_cast<std::uint64_t>(std::llround(*kbps * 1000.0));
}

}  // namespace pelorin::viewer

namespace pelorin::viewer {

namespace {

// The log formats of one listing kind. They are used through fmt::runtime, so the compiler does
// not check them: the placeholders of each must fit the arguments at the place that logs it.
struct ListingTexts {
    std::string_view redirect, refused, validated, request_row, not_found, response_row, stats, send, token_header,
        done;
};

// Both tables are filled by position, in the member order of ListingTexts. A member moved or
// inserted there needs the same change in both, or messages end up under the wrong event.
const ListingTexts& texts_of(Listing kind) {
    static const ListingTexts hls{"Cluster redirect for stream {}",
                                  "Session validation failed: {}",
                                  "Session validated: session_id={}, stream={}",
                                  "Failed to log client request for {}: {}",
                                  "Stream {} not found",
                                  "Failed to log client response for {}: {}",
                                  "Failed to update stats for {}: {}",
                                  "Failed to send stats for {}: {}",
                                  "Adding X-Generated-Token header: {}",
                                  "Stream handler for {} completed in {}ms"};
    static const ListingTexts dash{"Cluster redirect for DASH stream {}",
                                   "Session validation failed for DASH: {}",
                                   "Session validated for DASH: session_id={}, stream={}",
                                   "Failed to log DASH client request for {}: {}",
                                   "Stream {} not found for DASH",
                                   "Failed to log DASH client response for {}: {}",
                                   "Failed to update stats for DASH {}: {}",
                                   "Failed to send stats for DASH {}: {}",
                                   "Adding X-Generated-Token header for DASH: {}",
                                   "DASH manifest handler for {} completed in {}ms"};
    return kind == Listing::hls ? hls : dash;
}

// A row that cannot be queued is only logged; the reply stays as decided.
void listing_response_row(const ListingTexts& t, const server::ServerState& state, const std::string& session_id,
                          const std::string& stream, std::uint32_t allowed, std::uint16_t code) {
    if (auto r = queue_client_response(state, session_id, stream, allowed, code); !r)
        spdlog::error(fmt::runtime(t.response_row), stream, r.error());
}

}  // namespace

// An http::Outcome in the result is final and goes back to the client as it is. The request row is
// queued as soon as the session is valid, even if the channel then turns out not to exist. Of the
// early ends, only the two 503 replies queue a response row; a redirect, a refusal, a 404 and the
// rejections do not.
runtime::Task<std::variant<ListingStart, http::Outcome>> start_listing(Listing kind, std::string stream_arg,
                                                                       std::string path_arg,
                                                                       ViewerQuery query_arg,
                                                                       http::PeerAddress client_arg,
                                                                       http::HeaderMap headers_arg,
                                                                       server::StatePtr state_arg) {
    using Result = std::variant<ListingStart, http::Outcome>;
    const std::string stream = std::move(stream_arg);
    const std::string path = std::move(path_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);
    // Refers to a static table, so it stays valid across every suspension below.
    const ListingTexts& t = texts_of(kind);

    // Asked before the permit is taken, so a request that is sent elsewhere does not occupy a
    // place in the pool.
    auto redirect = co_await cluster::check_cluster_redirect(stream, query, "playlist", path, state);
    if (!redirect) co_return Result(http::reject(std::move(redirect.error())));
    // Two layers: the error was handled above, and an empty value means that this server answers
    // the request itself.
    if (*redirect) {
        spdlog::debug(fmt::runtime(t.redirect), stream);
        co_return Result(http::Outcome(std::move(**redirect)));
    }

    runtime::Permit permit = co_await delivery_semaphore().acquire();
    ListingStart start;
    // Moved in at once, so the permit leaves with the result on success and is dropped with
    // `start` on any early return.
    start.permit = std::move(permit);

    const std::optional<std::string> user_agent = request_user_agent_or_unknown(headers);
    auto validated = co_await validate_session(stream, query.token, client, user_agent, state,
                                               state->http_clients->api_client, RequestType::Live);
    if (!validated) {
        spdlog::debug(fmt::runtime(t.refused), validated.error());
        co_return Result(http::Outcome(session_refused_reply(validated.error())));
    }
    start.session_id = validated->session.session_id;
    // The session's token, not the query's, since a viewer may have come without one. The request
    // row and the generated-token header use this value.
    start.token = validated->session.token;
    start.allowed = validated->allowed_sessions;
    spdlog::debug(fmt::runtime(t.validated), start.session_id, stream);

    if (auto r = queue_client_request(*state, client_ip_text(client), *user_agent, stream,
                                      start.token);
        !r)
        spdlog::error(fmt::runtime(t.request_row), stream, r.error());

    auto found = state->streams->get(stream);
    if (!found) {
        spdlog::debug(fmt::runtime(t.not_found), stream);
        co_return Result(http::not_found());
    }
    // Shared ownership keeps the handle alive through the waits below, even if the channel leaves
    // the map meanwhile.
    start.handle = *found;

    if (start.handle->config().status == "on_request") {
        auto started_ok = co_await handle_on_request_stream(stream, state);
        if (!started_ok) co_return Result(http::reject(http::Rejection::custom(std::move(started_ok.error()))));
        auto buffered = co_await wait_for_stream_buffer(stream, state);
        if (!buffered) {
            // A buffer that is still filling is an expected state and gets a 503 with the retry
            // text; any other error becomes a rejection.
            if (buffered.error() != STREAM_STARTING_MESSAGE)
                co_return Result(http::reject(http::Rejection::custom(std::move(buffered.error()))));
            listing_response_row(t, *state, start.session_id, stream, start.allowed, 503);
            co_return Result(http::Outcome(bare_reply(503, std::string(STREAM_STARTING_BODY))));
        }
    }

    start.segments = co_await start.handle->processed_cache->snapshot();
    // Needed after the buffer wait too, and the sole readiness test for channels that are not on
    // request. It upholds the promise that ListingStart's segments are never empty.
    if (start.segments->segments.empty()) {
        listing_response_row(t, *state, start.session_id, stream, start.allowed, 503);
        co_return Result(http::Outcome(bare_reply(503, std::string(STREAM_STARTING_BODY))));
    }
    co_return Result(std::move(start));
}

// The two statistics steps fail differently. If the bytes cannot be counted, the finished reply is
// discarded for a rejection; if only the refresh request fails, the bytes are already in the
// watch, so a warning is enough and the reply goes out.
http::Outcome finish_listing(Listing kind, const ListingStart& start, const std::string& stream,
                             const ViewerQuery& query, const config::Settings& settings,
                             const server::ServerState& state, http::Response reply, std::uint64_t length,
                             std::chrono::steady_clock::time_point started) {
    const ListingTexts& t = texts_of(kind);
    auto stats = add_channel_traffic(*start.handle, length, true);
    if (!stats) {
        spdlog::error(fmt::runtime(t.stats), stream, stats.error());
        return http::reject(http::Rejection::custom(fmt::format("Failed to update stats: {}", stats.error())));
    }
    if (auto sent = send_stats(state, start.handle, stream, std::move(*stats)); !sent)
        spdlog::warn(fmt::runtime(t.send), stream, sent.error());

    if (wants_generated_token(settings, query)) {
        spdlog::debug(fmt::runtime(t.token_header), mask_token(start.token));
        // A token the viewer brought itself may hold bytes no header can carry: then
        // the reply goes out without the header (the listing's URIs still carry it).
        if (!insert_generated_token_header(reply.headers, start.token))
            spdlog::warn("Session token of {} cannot be a header value; X-Generated-Token left out",
                         start.session_id);
    }
    // Queued after the last point that can reject, so a listing that failed has no 200 row.
    listing_response_row(t, state, start.session_id, stream, start.allowed, 200);
    spdlog::debug(fmt::runtime(t.done), stream, elapsed_ms(started));
    return reply;
}

}  // namespace pelorin::viewer
