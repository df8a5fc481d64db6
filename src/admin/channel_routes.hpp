#pragma once
// The channel administration routes of the admin API.
#include "admin/api.hpp"
#include "admin/channel_common.hpp"
#include "http/router.hpp"

namespace pelorin::admin {

// What the channel operations work on, taken from the admin API's context.
ChannelAdmin channel_admin(const ApiContext& ctx);

// GET /api/broadcast_status, GET /api/streams, POST /api/streams/add, GET
// /api/streams/{name}/config, PUT /api/streams/{name}/edit and edit_transcoding,
// DELETE /api/streams/{name}/delete, POST /api/stream/{name}/toggle/{enabled},
// POST /api/restart_streams, POST /api/streams/{name}/restart and GET
// /api/reload_config, in the table's order, all behind the session filter.
http::Route channel_routes(const ApiContext& ctx);

// POST /api/streams/logs/{name}, behind the session filter.
http::Route channel_log_route(const ApiContext& ctx);

}  // namespace pelorin::admin
