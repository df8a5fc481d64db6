#pragma once
// The body of the service: brings every subsystem up in order, serves until the
// servers end, and ends the process with status 1 when one of them fails.
#include <string>
#include <string_view>

#include "admin/routes.hpp"
#include "config/settings.hpp"
#include "http/cors.hpp"
#include "runtime/task.hpp"

namespace pelorin::server {

runtime::Task<void> startup();

using admin::admin_path_segment;

// "(includes ACME challenge support)" or "(ACME challenge disabled)".
std::string acme_suffix(const config::Settings& settings);

http::CorsPolicy admin_cors_policy();
http::CorsPolicy viewer_cors_policy();

}  // namespace pelorin::server
