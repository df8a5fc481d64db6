/*
 * Applies queued download reports to the sessions in memory and writes each changed session to the
 * database log. The task waits for an update or a one-second tick, whichever comes first, and
 * applies updates one at a time in the order received.
 */
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_tasks.hpp"

namespace pelorin::viewer {

bool apply_session_update(const server::ServerState& state, const SessionUpdate& update) {
    // The callback runs under the session's shard lock, so the record logged holds exactly the
    // totals just computed. A failed write is logged and the change in memory stays.
    return sessions().update(update.session_id, [&](ViewerSession& s) {
        s.bytes_downloaded += update.bytes;
        s.last_activity = update.timestamp;
        s.duration = std::chrono::duration_cast<std::chrono::seconds>(update.timestamp - s.start_time).count();
        spdlog::debug("Updated session {} for stream {}: bytes_downloaded={}, duration={}s", s.session_id,
                      update.stream_name, s.bytes_downloaded, s.duration);
        if (!state.db) return;
        if (auto r = db::try_log_record(*state.db, db::SessionLog{s}); !r)
            spdlog::error("Failed to update session in database: {}", r.error().text());
    });
}

runtime::Task<void> session_update_task(server::StatePtr state, runtime::Receiver<SessionUpdate> rx) {
    const server::StatePtr st = state;
    auto receiver = std::move(rx);
    spdlog::debug("Started session update task");
    if (st->db) db::try_log_system(*st->db, "INFO", "Started session update task");
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::Interval ticker(ex, std::chrono::seconds(1));
    bool open = true;
    for (;;) {
        if (!open) {
            co_await ticker.tick();
            continue;
        }
        auto got = co_await runtime::first_of(receiver.recv(), ticker.tick());
        // Index 0 is the receiver; a tick that wins just starts another round.
        if (got.index() != 0) continue;
        auto& update = std::get<0>(got);
        // An empty result means the channel is closed, and from then on the receiver is not polled
        // again.
        if (!update) {
            open = false;  // every sender is gone: only the ticks are left
            continue;
        }
        apply_session_update(*st, *update);
    }
}

}  // namespace pelorin::viewer
