#pragma once
// The admin API routes of the system statistics and of the log listings.
#include "admin/api.hpp"
#include "http/router.hpp"

namespace pelorin::stats {

// GET /api/system_stats, POST /api/system_stats_history, POST /api/system/logs.
http::Route system_stats_routes(const admin::ApiContext& ctx);
// POST /api/client_requests/logs/{key}, POST /api/client_responses/logs/{key}.
http::Route request_log_routes(const admin::ApiContext& ctx);

}  // namespace pelorin::stats
