/*
 * Feeds one viewer's HTTP body with a channel's segments for as long as the channel, the token and
 * the reader last. mpegts_stream_handler checks the session, starts a stopped on_request channel,
 * then spawns a detached task and hands it the writing end of the body. That task,
 * mpegts_stream_loop, sends the cached segments first and then, on each announcement, what the
 * cache holds above the highest order already handled. Announcements are only wake-ups; the data
 * comes from cache snapshots, so a missed announcement loses nothing that is still cached. At the
 * end the body is finished, the session row written and the channel's resources released.
 */
#include "viewer/mpegts_output.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "runtime/select.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"
#include "viewer/token_validate.hpp"

namespace pelorin::viewer {

namespace {

using Clock = std::chrono::steady_clock;

// Guards timing_slot(): the setter and the getter both take it, so the three durations are never
// read half written.
std::mutex& timing_mu() {
    static std::mutex mu;
    return mu;
}
MpegtsTiming& timing_slot() {
    static MpegtsTiming t;
    return t;
}

std::atomic<std::size_t>& running_count() {
    static std::atomic<std::size_t> n{0};
    return n;
}

// Counts an output for exactly the lifetime of this object, so an early co_return or an exception
// still takes it off. Copying is deleted because a copy would subtract without having added: a
// count of 1 would drop to 0 and then wrap around to the largest size_t.
struct RunningOutput {
    RunningOutput() { running_count().fetch_add(1); }
    ~RunningOutput() { running_count().fetch_sub(1); }
    RunningOutput(const RunningOutput&) = delete;
    RunningOutput& operator=(const RunningOutput&) = delete;
};

enum class SendResult { sent, reader_gone, stopped };
// segment stands for a message or a lag report, other for a stop change or the timer; run_output
// takes a new snapshot only for segment.
enum class Wake { segment, closed, other };

// The token API is asked only about tokens the session check would ask about:
// never the server's own token nor one it issued to a token-less viewer.
bool recheck_exempt(const MpegtsOutput& out) {
    if (out.token.empty()) return true;
    if (out.state->system_token && constant_time_equals(out.token, *out.state->system_token)) return true;
    // generated_token was fixed when the output was made, but allow_no_token is read afresh at
    // each check: once the setting is switched off, a generated token is put to the API as well.
    return out.generated_token && current_settings()->allow_no_token;
}

// A watching viewer is not idle: every chunk counts as a delivery of its session.
void note_delivery(const std::string& session_id, const config::Segment& segment) {
    const auto now = std::chrono::system_clock::now();
    const auto bytes = static_cast<std::uint64_t>(segment.data.size());
    const std::string& name = segment.name;
    auto apply = [&](ViewerSession& s) {
        // A blocked session's counters and last activity stay as they are.
        if (s.blocked) return;
        s.bytes_downloaded += bytes;
        s.last_activity = now;
        // Whole seconds, rounded down: 12.7 s after start_time gives 12.
        s.duration = std::chrono::duration_cast<std::chrono::seconds>(now - s.start_time).count();
        s.last_segment = name;
        ++s.segments_downloaded;
    };
    sessions().update(session_id, apply);
}

// The session's row follows its counters once per re-check period and at the end,
// not per chunk, so many viewers cannot crowd the database log channel.
void mirror_session(const MpegtsOutput& out) {
    // Without a database, or once the session has left the store, no row is written. A failed
    // write is only logged and does not end the output.
    if (!out.state->db) return;
    auto s = sessions().get(out.session_id);
    if (!s) return;
    if (auto r = db::try_log_record(*out.state->db, db::SessionLog{std::move(*s)}); !r)
        spdlog::debug("MPEG-TS: session {} not written to the database: {}", out.session_id, r.error().text());
}

// One chunk into the body. A send stalled for a whole wake period gives up once the
// channel has stopped, so a reader that takes nothing cannot keep a stopped output alive.
runtime::Task<SendResult> send_chunk(std::shared_ptr<MpegtsOutput> output, http::SharedBody chunk) {
    const std::shared_ptr<MpegtsOutput> out = output;
    const http::SharedBody body = chunk;
    // Each round offers the same chunk again after a time-out. The reader is tested before the
    // stop signal, so when both have gone the result is reader_gone.
    for (;;) {
        auto attempt = out->body.send(body);
        auto done = co_await runtime::with_timeout(out->timing.wake_period, std::move(attempt));
        // An empty result means the time-out came first; a false one means the send itself ended
        // because the reader left.
        if (done) co_return *done ? SendResult::sent : SendResult::reader_gone;
        if (out->body.reader_gone()) co_return SendResult::reader_gone;
        if (out->stop_rx.borrow()) co_return SendResult::stopped;
    }
}

runtime::Task<SendResult> send_segment(std::shared_ptr<MpegtsOutput> output, config::Segment segment) {
    const std::shared_ptr<MpegtsOutput> out = output;
    const config::Segment seg = segment;
    // The chunk shares the segment's immutable buffer: a slow reader holds at most
    // the queued segments themselves, never copies of them.
    http::SharedBody chunk(seg.data.shared());
    auto sent = co_await send_chunk(out, chunk);
    // Counted once the body has accepted the chunk, which may be before the viewer has received
    // it.
    if (sent == SendResult::sent) note_delivery(out->session_id, seg);
    co_return sent;
}

// Waits while the stop signal has a sender; without one only the timer is left.
runtime::Task<void> stop_signal_change(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    const bool alive = co_await out->stop_rx.changed();
    // With no sender left changed() has nothing to wait for. Without this sleep the wait would end
    // at once each time and run_output would spin.
    if (!alive) co_await runtime::sleep_for(out->timing.wake_period);
}

runtime::Task<void> stop_or_timer(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    auto stop = stop_signal_change(out);
    auto timer = runtime::sleep_for(out->timing.wake_period);
    co_await runtime::first_of(std::move(stop), std::move(timer));
}

// Suspends until an announcement, a stop change or wake_period, whichever comes first. The result
// says only why it woke: run_output reads the stop signal, the clock and the cache again itself.
runtime::Task<Wake> wait_for_wake(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    auto next = out->segments.recv();
    auto other = stop_or_timer(out);
    auto got = co_await runtime::first_of(std::move(next), std::move(other));
    if (got.index() == 1) co_return Wake::other;
    const auto& r = std::get<0>(got);
    // A lag report wakes like a message: the next snapshot decides what is sent.
    if (!r && r.error().kind == runtime::RecvError::closed) co_return Wake::closed;
    co_return Wake::segment;
}

// Reduces the verdict to yes or no: any error from validate_token, whatever its cause, counts as a
// refusal and ends the output.
runtime::Task<bool> token_still_valid(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    const std::string token = out->token;
    const std::string stream = out->stream;
    const std::string ip = client_ip_text(out->client);
    const http::Client api = out->state->http_clients->api_client;
    const server::StatePtr st = out->state;
    auto verdict = co_await validate_token(token, stream, ip, api, st);
    co_return verdict.has_value();
}

MpegtsEnd log_stopped(const MpegtsOutput& out) {
    spdlog::debug("MPEG-TS: stream {} stopped, ending for session {}", out.stream, out.session_id);
    return MpegtsEnd::stopped;
}

// Called only with a result other than sent; anything but stopped is taken as a reader that left.
MpegtsEnd end_of(const MpegtsOutput& out, SendResult r) {
    return r == SendResult::stopped ? log_stopped(out) : MpegtsEnd::reader_gone;
}

runtime::Task<MpegtsEnd> run_output(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    std::int64_t highest = -1;
    {
        std::vector<config::Segment> first = co_await out->cache->get_all_segments();
        // Taken over the whole snapshot, segments without has_iframe included, before anything is
        // sent. Orders 4, 5 and 6, where 5 lacks has_iframe, give highest 6: 4 and 6 are sent, and
        // a later snapshot of 5, 6 and 7 sends only 7.
        for (const auto& seg : first) highest = std::max(highest, seg.order);
        for (const auto& seg : first) {
            if (!seg.has_iframe) continue;
            const auto sent = co_await send_segment(out, seg);
            if (sent != SendResult::sent) co_return end_of(*out, sent);
        }
    }
    // The first re-check is due a full recheck_period after the initial burst; until then the
    // handler's validate_session stands.
    auto last_check = Clock::now();
    for (;;) {
        // Read on every turn before the token call and the next wait, so a stop that came during a
        // send ends the output here.
        if (out->stop_rx.borrow()) co_return log_stopped(*out);
        if (Clock::now() - last_check >= out->timing.recheck_period) {
            // Set before the awaited check, so the period runs from the start of one check to the
            // next. Checks happen only between waits: with the default 60 s and 5 s, a quiet
            // channel makes them about 5 s late at worst.
            last_check = Clock::now();
            mirror_session(*out);
            if (!recheck_exempt(*out)) {
                const bool valid = co_await token_still_valid(out);
                if (!valid) {
                    spdlog::warn("MPEG-TS: token revalidation failed for stream {}, disconnecting session {}",
                                 out->stream, out->session_id);
                    co_return MpegtsEnd::token_refused;
                }
            }
        }
        // The token call may have taken a while; a reader that left meanwhile is noticed before
        // another wait begins.
        if (out->body.reader_gone()) co_return MpegtsEnd::reader_gone;

        const Wake wake = co_await wait_for_wake(out);
        if (wake == Wake::closed) {
            spdlog::debug("MPEG-TS: channel closed for stream {}, ending session {}", out->stream, out->session_id);
            co_return MpegtsEnd::channel_closed;
        }
        if (wake != Wake::segment) continue;

        // One snapshot may cover several announcements; the wakes for the others then find nothing
        // above highest and send nothing.
        std::vector<config::Segment> snapshot = co_await out->cache->get_all_segments();
        for (const auto& seg : snapshot) {
            // Relies on the snapshot running in ascending order: once 8 has been sent, a 7 behind
            // it would be skipped. A segment passed over for lacking has_iframe does not raise
            // highest itself.
            if (seg.order <= highest || !seg.has_iframe) continue;
            const auto sent = co_await send_segment(out, seg);
            if (sent != SendResult::sent) co_return end_of(*out, sent);
            highest = std::max(highest, seg.order);
        }
    }
}

// The regular end of the body, unless the reader is gone or takes nothing for finish_grace.
runtime::Task<void> end_body(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    if (out->body.reader_gone()) co_return;
    auto fin = out->body.finish();
    auto done = co_await runtime::with_timeout(out->timing.finish_grace, std::move(fin));
    if (!done)
        spdlog::debug("MPEG-TS: reader of stream {} took nothing for a while, cutting the reply off (session {})",
                      out->stream, out->session_id);
}

// Someone else may still hold the record after the loop ends, so the cache and the subscriptions
// are dropped here and not with the last reference. Replacing the writer also gives up a body
// whose finish timed out.
void release(MpegtsOutput& out) {
    out.body = http::BodyWriter{};
    out.segments = {};
    out.stop_rx = {};
    out.cache.reset();
}

// Drops the MpegtsEnd value, since nobody waits for the result of a detached task.
runtime::Task<void> output_task(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    co_await mpegts_stream_loop(out);
}

// The handle is only read here: the output keeps the cache and its own receivers, not the handle.
std::shared_ptr<MpegtsOutput> make_output(std::string stream, std::string session_id, std::string token,
                                          const http::PeerAddress& client, http::BodyWriter body,
                                          channel::StreamHandle& handle, server::StatePtr state) {
    auto out = std::make_shared<MpegtsOutput>();
    out->stream = std::move(stream);
    out->session_id = std::move(session_id);
    out->token = std::move(token);
    // Decided once, and before state is moved away below. It takes a token in the request,
    // allow_no_token switched on at this moment and this server as the issuer.
    out->generated_token =
        !out->token.empty() && current_settings()->allow_no_token && state && issued_by_this_server(*state, out->token);
    out->client = client;
    out->body = std::move(body);
    out->cache = handle.processed_cache;
    out->stop_rx = handle.stop_tx.subscribe();
    out->segments = handle.segment_tx.subscribe();
    out->state = std::move(state);
    // A copy, so later set_mpegts_timing calls leave this output alone.
    out->timing = mpegts_timing();
    return out;
}

// Turns an exception thrown while the reply is assembled into an error value, which the handler
// answers with a refusal.
std::expected<http::Response, std::string> build_reply(std::unique_ptr<http::BodySource> source) {
    try {
        auto reply = http::Response::stream(200, std::move(source), "video/mp2t");
        reply.headers.add("Cache-Control", "no-cache, no-store");
        reply.headers.add("Connection", "keep-alive");
        reply.headers.add("Transfer-Encoding", "chunked");
        return reply;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

void set_mpegts_timing(MpegtsTiming timing) {
    std::lock_guard lock(timing_mu());
    timing_slot() = timing;
}

MpegtsTiming mpegts_timing() {
    std::lock_guard lock(timing_mu());
    return timing_slot();
}

std::size_t running_mpegts_outputs() { return running_count().load(); }

runtime::Task<MpegtsEnd> mpegts_stream_loop(std::shared_ptr<MpegtsOutput> output) {
    const std::shared_ptr<MpegtsOutput> out = output;
    // Lives to the end of the coroutine, so the output still counts while its body is being
    // finished.
    const RunningOutput running;
    const MpegtsEnd end = co_await run_output(out);
    co_await end_body(out);
    // The closing row picks up the deliveries made since the last periodic one.
    mirror_session(*out);
    release(*out);
    co_return end;
}

runtime::Task<http::Outcome> mpegts_stream_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                   http::HeaderMap headers, server::StatePtr state) {
    const std::string name = stream;
    const server::StatePtr st = state;
    const http::PeerAddress peer = client;
    const std::optional<std::string> user_agent = request_user_agent(headers);
    const std::string token = query.token.value_or(std::string());
    // validate_session gets an empty string, not nullopt, when the query has no token.
    const std::optional<std::string> token_arg = token;
    const http::Client api = st->http_clients->api_client;

    // The session comes first: an unknown stream name is refused only after validation has passed.
    auto validated = co_await validate_session(name, token_arg, peer, user_agent, st, api, RequestType::Live);
    if (!validated) co_return http::reject(http::Rejection::custom(std::move(validated.error())));
    const std::string session_id = validated->session.session_id;

    auto found = st->streams->get(name);
    if (!found || !*found) co_return http::reject(http::Rejection::custom("Stream not found"));
    const std::shared_ptr<channel::StreamHandle> handle = *found;

    const config::StreamConfig config = handle->config();
    if (config.status == "on_request" && handle->stopped()) {
        spdlog::debug("Starting on_request stream {} for MPEG-TS client", name);
        // The viewer gets no reply headers until this returns, which can take up to 60 s when the
        // runner gives no sign.
        auto started = co_await handle_on_request_stream(name, st);
        (void)started;  // a failed start shows as a body that ends at once
    }

    spdlog::info("MPEG-TS stream request for {} from session {} ({})", name, session_id, peer.to_string());
    // Up to 16 chunks wait between task and connection; after that a send waits for the reader,
    // which is the stall send_chunk deals with.
    auto body = http::make_body_stream(MPEGTS_BODY_CHUNKS);
    // Subscribing before the task's first snapshot: a segment committed in between is
    // either in that snapshot or announced, never lost.
    auto output = make_output(name, session_id, token, peer, std::move(body.writer), *handle, st);
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn_detached(ex, output_task(std::move(output)), "mpegts_stream_loop " + name);

    auto reply = build_reply(std::move(body.source));
    if (!reply) {
        spdlog::warn("Failed to build MPEG-TS response: {}", reply.error());
        co_return http::reject(http::Rejection::custom(fmt::format("Response build error: {}", reply.error())));
    }
    co_return std::move(*reply);
}

}  // namespace pelorin::viewer
