#pragma once
// The viewer session routes of the admin API: the listing of the sessions held in
// memory, blocking or reactivating one session, and the session records of the database.
#include "admin/api.hpp"

namespace pelorin::admin {

// GET /api/sessions and POST /api/toggle_session.
http::Route viewer_session_routes(const ApiContext& ctx);
// POST /api/session/logs/{id}.
http::Route session_logs_route(const ApiContext& ctx);

}  // namespace pelorin::admin
