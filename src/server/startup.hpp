#pragma once
// The body of the service: brings every subsystem up in order, serves until the
// servers end, and ends the process with status 1 when one of them fails.
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "http/cors.hpp"
#include "runtime/task.hpp"

namespace pelorin::server {

runtime::Task<void> startup();

// `admin_path` without leading and trailing "/"; "admin" when nothing is left.
std::string admin_path_segment(std::string_view admin_path);

// "(includes ACME challenge support)" or "(ACME challenge disabled)".
std::string acme_suffix(const config::Settings& settings);

http::CorsPolicy admin_cors_policy();
http::CorsPolicy viewer_cors_policy();

}  // namespace pelorin::server
