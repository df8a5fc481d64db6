/*
 * Runs two endless loops that read sessions from the database and post them to the notification
 * API. The close loop keeps a queue of ended sessions, sends one per tick and marks it in
 * session_logs only after the API has confirmed it, so the api_notified column is the lasting
 * record of what is still to be sent. The update loop keeps no such record: it queries the busy
 * sessions afresh each period and sends them all in turn. Both share one SELECT with different
 * filters and one conversion from row to notification. The start functions build the context first
 * and then enter the loop.
 */
#include "notify/notification_worker.hpp"

#include <deque>
#include <iterator>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "config/settings_store.hpp"
#include "runtime/interval.hpp"

namespace pelorin::notify {

namespace {

// The columns both session queries select, the user agent of the viewer's most
// recent request of that channel with that token included.
constexpr std::string_view kSessionSelect = R"(SELECT
    sl.session_id, sl.token, sl.ip, sl.stream_name, sl.request_type, sl.start_time,
    sl.last_activity, sl.end_time, sl.api_notified, sl.bytes_downloaded,
    sl.segments_downloaded, sl.playlists_downloaded, sl.duration,
    COALESCE(cr.user_agent, '') as user_agent
FROM session_logs sl
LEFT JOIN (
    SELECT token, stream_name, user_agent,
        ROW_NUMBER() OVER (PARTITION BY token, stream_name ORDER BY timestamp DESC) as rn
    FROM client_requests
) cr ON sl.token = cr.token AND sl.stream_name = cr.stream_name AND cr.rn = 1
)";

// Oldest activity first, so the longest waiting sessions go out first when more are pending than
// one batch holds.
constexpr std::string_view kCloseFilter = R"(WHERE sl.api_notified = 0 AND sl.end_time IS NOT NULL
ORDER BY sl.last_activity ASC
LIMIT 10000)";

// datetime() brings the stored time and the limit into the same text form, without which comparing
// them as strings would be unreliable. The byte threshold is 10 * 1024 * 1024. With more than 50
// matches, the least recently active sessions are left out.
constexpr std::string_view kUpdateFilter = R"(WHERE sl.end_time IS NULL
    AND datetime(sl.last_activity) > datetime('now', '-60 seconds')
    AND sl.bytes_downloaded >= 10485760
ORDER BY sl.last_activity DESC
LIMIT 50)";

// Skip lines of a quiet worker come once a minute at the default rhythm.
constexpr std::uint32_t kQuietEvery = 12;

// Runs the shared SELECT with one of the filters above and converts every row. One row that cannot
// be converted fails the whole load, so callers get a complete batch or an error. `pool` and
// `filter` are not copied on entry and must outlive the task.
runtime::Task<db::DbResult<std::vector<NotificationSessionRow>>> load_sessions(const db::Pool& pool,
                                                                               std::string_view filter) {
  // The SELECT text ends with a line feed, so the filter's WHERE can be appended directly.
  std::string sql(kSessionSelect);
  sql += filter;
  auto rows = co_await db::fetch_all(pool, std::move(sql));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<NotificationSessionRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto session = db::map_session_columns(row);
    if (!session) co_return std::unexpected(session.error());
    // The query turns a missing user agent into an empty string, so a session without a recorded
    // request yields empty text here, not NULL.
    auto agent = row.opt_text("user_agent");
    if (!agent) co_return std::unexpected(agent.error());
    out.push_back(NotificationSessionRow{std::move(*session), std::move(*agent)});
  }
  co_return out;
}

}  // namespace

// Builds the document from the row alone and leaves the server part to make_notification and the
// context. `active` is true exactly when there is no end time, and `blocked` is sent as false
// because the queries select no such column. The counters are cast to unsigned types, so they must
// not be negative, and the two download counts must fit in 32 bits.
ApiNotification notification_from_row(std::string_view type, const NotificationSessionRow& row,
                                       const NotificationContext& ctx) {
  const auto& s = row.session;
  return make_notification(type,
                           NotificationSessionData{
                               .session_id = s.session_id,
                               .stream_name = s.stream_name,
                               .token = s.token,
                               .start_time = s.start_time,
                               .end_time = s.end_time,
                               .active = !s.end_time.has_value(),
                               .bytes_downloaded = static_cast<std::uint64_t>(s.bytes_downloaded),
                               .last_activity = s.last_activity,
                               .ip = s.ip,
                               .user_agent = row.user_agent,
                               .duration = s.duration,
                               .playlists_downloaded = static_cast<std::uint32_t>(s.playlists_downloaded),
                               .segments_downloaded = static_cast<std::uint32_t>(s.segments_downloaded),
                               .blocked = false,
                               .request_type = s.request_type,
                               .api_notified = s.api_notified != 0,
                           },
                           ctx);
}

// Not a coroutine itself: it hands on the task of load_sessions, so the caller's `pool` must live
// until that task has finished.
runtime::Task<db::DbResult<std::vector<NotificationSessionRow>>> load_pending_close_sessions(const db::Pool& pool) {
  return load_sessions(pool, kCloseFilter);
}

runtime::Task<db::DbResult<std::vector<NotificationSessionRow>>> load_busy_sessions(const db::Pool& pool) {
  return load_sessions(pool, kUpdateFilter);
}

// Takes the session out of the reach of the close query. The number of changed rows is not looked
// at, so an id without a row is not reported.
runtime::Task<db::DbResult<void>> mark_session_notified(const db::Pool& pool, std::string session_id) {
  const std::string id = session_id;
  std::vector<db::Value> params{db::text_value(id)};
  auto r = co_await db::execute(pool, "UPDATE session_logs SET api_notified = 1 WHERE session_id = ?",
                                std::move(params));
  if (!r) co_return std::unexpected(r.error());
  spdlog::debug("Marked session {} as API notified", id);
  co_return db::DbResult<void>{};
}

// Sends at most one close notification per tick. At the default 5 seconds, a full batch of 10000
// takes about 50000 seconds, close to 14 hours, and sessions that end meanwhile wait for the next
// load.
runtime::Task<void> api_notification_worker(NotificationContext ctx, db::Pool pool, WorkerTimings timings) {
  const NotificationContext c = ctx;
  const db::Pool p = pool;
  const WorkerTimings t = timings;
  spdlog::info("Starting API notification worker for session_close and session_update notifications");
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval ticker(ex, t.close_cycle);
  auto queue = std::make_shared<std::deque<NotificationSessionRow>>();
  std::uint32_t cycle = 0;
  for (;;) {
    co_await ticker.tick();
    ++cycle;
    // The count is raised before this test, so the first quiet line comes at cycle 12, then at 24,
    // 36 and so on.
    const bool quiet_line = cycle % kQuietEvery == 0;
    if (!c.enabled()) {
      if (quiet_line) spdlog::debug("API notifications disabled or no URL configured, skipping worker iteration #{}", cycle);
      continue;
    }
    if (!c.type_enabled(kSessionClose)) {
      if (quiet_line) spdlog::debug("Session close notifications are disabled in current settings (cycle #{})", cycle);
      continue;
    }
    // Loading only into an empty queue keeps a session from being queued twice, since rows still
    // waiting are unmarked and would be selected again.
    if (queue->empty()) {
      auto rows = co_await load_pending_close_sessions(p);
      if (!rows) {
        spdlog::error("Failed to load pending sessions: {}", rows.error().text());
      } else if (rows->empty()) {
        if (quiet_line) spdlog::debug("No pending session_close notifications found (cycle #{})", cycle);
      } else {
        spdlog::debug("Loaded {} pending sessions, oldest from {}", rows->size(), rows->front().session.last_activity);
        spdlog::info("Loaded {} pending session_close notifications (cycle #{})", rows->size(), cycle);
        queue->assign(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
      }
    }
    // Still empty after a failed load or an empty result. Both simply wait for the next tick.
    if (queue->empty()) continue;
    // The row leaves the queue before the outcome is known. If sending fails it stays unmarked in
    // the database and comes back with a later load, once the rest of the queue is done, so one
    // failing session does not hold up the others.
    const NotificationSessionRow row = std::move(queue->front());
    queue->pop_front();
    const std::string id = row.session.session_id;
    spdlog::info("Processing session {} for close notification", id);
    auto notification = notification_from_row(kSessionClose, row, c);
    // The attempt is 1 each time, because a retry starts from a freshly loaded row that carries no
    // count.
    const bool confirmed = co_await send_api_notification_confirmed(std::move(notification), c, 1, t.limits);
    if (!confirmed) {
      spdlog::warn("❌ Failed to send notification for session {}, will retry in next cycle", id);
      continue;
    }
    // Marking comes after the confirmation, so a stop between the two steps leads to a second
    // notification and not to a lost one. The same holds when the update fails.
    auto marked = co_await mark_session_notified(p, id);
    if (marked) {
      spdlog::info("✅ Session close notification sent successfully and marked as notified for session {}", id);
    } else {
      spdlog::error("Failed to mark session {} as notified after receiving OK: {}", id, marked.error().text());
    }
  }
}

// Reports the busy sessions once per period. Nothing is marked, so a session that stays busy is
// sent again each time, and a failed send is only logged.
runtime::Task<void> session_update_worker(NotificationContext ctx, db::Pool pool, WorkerTimings timings) {
  const NotificationContext c = ctx;
  const db::Pool p = pool;
  const WorkerTimings t = timings;
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval ticker(ex, t.update_period);
  for (;;) {
    co_await ticker.tick();
    if (!c.enabled() || !c.type_enabled(kSessionUpdate)) continue;
    auto rows = co_await load_busy_sessions(p);
    if (!rows) {
      spdlog::error("Failed to fetch active sessions for update: {}", rows.error().text());
      continue;
    }
    if (rows->empty()) {
      spdlog::debug("No active sessions found needing session_update notifications");
      continue;
    }
    spdlog::info("Found {} active sessions needing session_update notifications", rows->size());
    // The loop holds references into this vector across its awaits, so it must not be changed
    // while the loop runs.
    auto busy = std::make_shared<std::vector<NotificationSessionRow>>(std::move(*rows));
    for (const auto& row : *busy) {
      const auto& s = row.session;
      // The size is logged in whole units, rounded down: 15728639 bytes are shown as 14MB.
      spdlog::info("Sending session_update notification for active session {} (stream={}, bytes={}MB)", s.session_id,
                   s.stream_name, static_cast<std::uint64_t>(s.bytes_downloaded) / (1024 * 1024));
      auto notification = notification_from_row(kSessionUpdate, row, c);
      const bool sent = co_await send_api_notification(std::move(notification), c, t.limits);
      if (sent) {
        spdlog::debug("Session update notification sent successfully for session {}", s.session_id);
      } else {
        spdlog::warn("Failed to send session update notification for session {}", s.session_id);
      }
      // Spaces out the requests, after failed ones too. 50 sessions add 50 * 50 ms, or 2.5
      // seconds, to the time the sends take.
      co_await runtime::sleep_for(t.update_pause);
    }
  }
}

// The context is built once, before the loop starts, and the default WorkerTimings apply.
runtime::Task<void> start_api_notification_worker(http::Client api_client, db::Pool pool) {
  const http::Client client = api_client;
  const db::Pool p = pool;
  auto ctx = co_await build_notification_context(client, config::get_settings(), server_ip_cache());
  co_await api_notification_worker(std::move(ctx), p);
}

runtime::Task<void> notify_session_updates(http::Client api_client, db::Pool pool) {
  const http::Client client = api_client;
  const db::Pool p = pool;
  auto ctx = co_await build_notification_context(client, config::get_settings(), server_ip_cache());
  co_await session_update_worker(std::move(ctx), p);
}

}  // namespace pelorin::notify
