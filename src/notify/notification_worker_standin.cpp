/*
 * Both start-up tasks finish at once, without querying sessions or sending any notification.
 */
#include "notify/notification_worker.hpp"

namespace pelorin::notify {

runtime::Task<void> start_api_notification_worker(http::Client, db::Pool) { co_return; }
runtime::Task<void> notify_session_updates(http::Client, db::Pool) { co_return; }

}  // namespace pelorin::notify
