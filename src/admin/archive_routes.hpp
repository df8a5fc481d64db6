#pragma once
// The administrator's archive views of one channel.
#include "admin/api.hpp"

namespace pelorin::admin {

// GET /api/archive_chunks/{name} (query `period`), GET /api/archive_map/{name}.
http::Route archive_routes(const ApiContext& ctx);

}  // namespace pelorin::admin
