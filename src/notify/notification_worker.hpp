#pragma once
// Stand-in until the session notifications land: both tasks return at once.
#include "db/database.hpp"
#include "http/client.hpp"
#include "runtime/task.hpp"

namespace pelorin::notify {

runtime::Task<void> start_api_notification_worker(http::Client api_client, db::Pool pool);
runtime::Task<void> notify_session_updates(http::Client api_client, db::Pool pool);

}  // namespace pelorin::notify
