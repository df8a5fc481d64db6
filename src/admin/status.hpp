#pragma once
// Traffic counters and the certificate status of the admin panel.
#include "admin/api.hpp"

namespace pelorin::admin {

// GET /api/traffic/stats, POST /api/traffic/reset, GET /api/ssl/status.
http::Route traffic_and_certificate_routes(const ApiContext& ctx);

}  // namespace pelorin::admin
