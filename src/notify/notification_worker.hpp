#pragma once
// The two long-lived notification tasks: close notifications of ended sessions
// until the API confirms them, and updates of busy sessions.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "http/client.hpp"
#include "notify/context.hpp"
#include "notify/notification.hpp"
#include "notify/sender.hpp"
#include "runtime/task.hpp"

namespace pelorin::notify {

struct NotificationSessionRow {
  db::SessionLogRow session;  // `id` is not read
  std::optional<std::string> user_agent;
};

struct WorkerTimings {
  runtime::Duration close_cycle = std::chrono::seconds(5);
  runtime::Duration update_period = std::chrono::seconds(30);
  runtime::Duration update_pause = std::chrono::milliseconds(50);
  SendLimits limits;
};

// The notification of one queried session row ("session_close" or "session_update").
ApiNotification notification_from_row(std::string_view type, const NotificationSessionRow& row,
                                       const NotificationContext& ctx);

runtime::Task<db::DbResult<std::vector<NotificationSessionRow>>> load_pending_close_sessions(const db::Pool& pool);
runtime::Task<db::DbResult<std::vector<NotificationSessionRow>>> load_busy_sessions(const db::Pool& pool);
runtime::Task<db::DbResult<void>> mark_session_notified(const db::Pool& pool, std::string session_id);

// Never return.
runtime::Task<void> api_notification_worker(NotificationContext ctx, db::Pool pool, WorkerTimings timings = {});
runtime::Task<void> session_update_worker(NotificationContext ctx, db::Pool pool, WorkerTimings timings = {});

// The tasks as start-up starts them: each builds its context from the current
// settings and the process-wide address, then runs for good.
runtime::Task<void> start_api_notification_worker(http::Client api_client, db::Pool pool);
runtime::Task<void> notify_session_updates(http::Client api_client, db::Pool pool);

}  // namespace pelorin::notify
