/*
 * Closes viewer sessions that have been idle too long and carries the result to the places that
 * still know about them. A pass first takes the idle sessions out of the session store, then for
 * each one records its end in the database, drops its token from the cache and notes the channel's
 * new viewer count. Only after that loop are the counts sent to the statistics loop, in batches.
 * The pass ends by trimming the transcode states to the streams still present. A timer task runs
 * the passes one after another, so a slow pass delays the next instead of overlapping it.
 */
#include <unordered_set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stats_refresh.hpp"
#include "channel/stream_handle.hpp"
#include "db/database.hpp"
#include "media/transcode_stats.hpp"
#include "runtime/interval.hpp"
#include "runtime/time_text.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_tasks.hpp"
#include "viewer/token_cache.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

// Seconds to a signed nanosecond limit, clamped where it would not fit.
std::chrono::nanoseconds idle_limit(std::int64_t seconds) {
    // The largest whole number of seconds whose nanosecond count fits in 64 bits: 9223372036. A
    // setting of 0 or below becomes 1 second, so a session touched just now is not swept at once.
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, max_seconds));
}

// By the time this returns, the sessions have left the store and its counters, so the pass works
// on copies that no request can change.
std::vector<ViewerSession> sweep(std::chrono::system_clock::time_point now, std::int64_t limit_seconds) {
    return sessions().remove_idle(now, idle_limit(limit_seconds), [](const ViewerSession& s) {
        spdlog::debug("Marking inactive session for removal: {}", s.session_id);
    });
}

// Messages a pass sends before it waits for the statistics loop to take them: half
// the stats channel's 100 places, so a pass closing hundreds of sessions never makes
// the loop skip messages.
constexpr std::size_t kStatsBatch = 50;

// A viewer count waiting to be sent. The shared handle keeps the channel's object alive across the
// waits between collecting and sending.
struct PendingUpdate {
    std::shared_ptr<channel::StreamHandle> handle;
    std::string stream;
    channel::StreamStats stats;
    std::uint32_t count = 0;
};

}  // namespace

runtime::Task<int> session_cleanup_pass(server::StatePtr state) {
    const server::StatePtr st = state;
    const auto settings = current_settings();
    // The limit is read from the settings on each pass, so a changed value applies to the next
    // sweep.
    const auto removed = sweep(std::chrono::system_clock::now(), settings->clean_task_time);
    std::vector<PendingUpdate> pending;
    for (const auto& s : removed) {
        const auto end = std::chrono::system_clock::now();
        const auto end_text = runtime::rfc3339(end);
        const auto duration = std::chrono::duration_cast<std::chrono::seconds>(end - s.start_time).count();
        if (st->pool) {
            // Duration here runs to the moment of clean-up, so it includes the idle time that led
            // to the removal.
            std::vector<db::Value> params{db::text_value(end_text), db::int_value(std::int64_t{duration}),
                                          db::text_value(s.session_id)};
            auto r = co_await db::execute(st->pool, "UPDATE session_logs SET end_time = ?, duration = ? WHERE session_id = ?",
                                          std::move(params));
            // A failed update is only logged: the session is already out of memory, and the
            // remaining sessions still have to be closed.
            if (r)
                spdlog::debug("Set end_time for session {}: {}", s.session_id, end_text);
            else
                spdlog::error("Failed to set end_time for session {}: {}", s.session_id, r.error().text());
        }
        // Log lines get the masked token; the cache lookup below needs the real one.
        const auto masked = mask_token(s.token);
        if (st->db)
            db::try_log_system(*st->db, "INFO",
                               fmt::format("Session {} removed: stream={}, token={}, end_time={}, request_type={}",
                                           s.session_id, s.stream_name, masked, end_text,
                                           request_type_name(s.request_type)));
        if (token_cache().remove(s.token, s.stream_name))
            spdlog::debug("Removed token {} for channel {} from TOKEN_CACHE", masked, s.stream_name);
        auto handle = st->streams ? st->streams->get(s.stream_name) : std::nullopt;
        if (handle && *handle) {
            // The sweep has already lowered the counter, so this figure leaves out the sessions
            // just removed.
            pending.push_back(PendingUpdate{*handle, s.stream_name, (*handle)->stream_stats_rx.borrow(),
                                            sessions().active_count(s.stream_name)});
        } else {
            spdlog::warn("Stream {} not found in state.streams after cleanup of session {}", s.stream_name,
                         s.session_id);
        }
    }
    std::vector<std::shared_ptr<channel::StreamHandle>> batch;
    for (auto& p : pending) {
        // With 120 pending updates the pass waits before the 51st and the 101st, and the last 20
        // go out without a wait.
        if (batch.size() == kStatsBatch) {
            co_await channel::wait_stats_refreshes(std::move(batch));
            // The vector was moved from, so it is cleared to a known empty state before reuse.
            batch.clear();
        }
        // Marks the message as waiting for the loop (and stands for the viewers' own refresh).
        channel::claim_stats_refresh(p.handle);
        batch.push_back(p.handle);
        channel::StatsMessage msg;
        msg.stats = p.stats;
        msg.stats.viewers = p.count;
        msg.stream_name = p.stream;
        // When there is no sender, or the send reaches no receiver, nobody will take the message,
        // so the claim made above is given back here.
        if (!st->stats_tx || st->stats_tx->send(std::move(msg)) == 0) channel::release_stats_refresh(*p.handle);
        spdlog::debug("Updated viewers for stream {} after cleanup: current_viewers={}", p.stream, p.count);
    }
    const int count = static_cast<int>(removed.size());
    if (count > 0) spdlog::debug("Removed {} inactive sessions", count);
    // This part runs even when no session was removed. Without a stream map the set stays empty.
    std::unordered_set<std::string> running;
    if (st->streams)
        for (auto& name : st->streams->keys()) running.insert(std::move(name));
    media::transcode_stream_states().retain(running);
    co_return count;
}

runtime::Task<void> session_cleanup_task(server::StatePtr state) {
    const server::StatePtr st = state;
    spdlog::debug("Started session cleanup task");
    auto ex = co_await boost::asio::this_coro::executor;
    // The period is fixed when the task starts; later changes to the setting alter the idle limit
    // but not how often passes run.
    const auto period = idle_limit(current_settings()->clean_task_time);
    runtime::Interval ticker(ex, period);
    for (;;) {
        co_await ticker.tick();
        co_await session_cleanup_pass(st);
    }
}

}  // namespace pelorin::viewer
