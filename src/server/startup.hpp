#pragma once
// The body of the service: brings every subsystem up in order, serves until the
// servers end, and ends the process with status 1 when one of them fails.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "admin/routes.hpp"
#include "config/settings.hpp"
#include "http/cors.hpp"
#include "runtime/task.hpp"
#include "server/inherited_listeners.hpp"

namespace pelorin::server {

// `inherited`: the listening sockets the service manager handed over, if any.
runtime::Task<void> startup(InheritedListeners inherited);

// The command line: `--version` (printing `version`) and `--help` write to `out`;
// anything else is refused on `err` with the usage line. Returns the exit status when
// the process ends here (before it touches any file), nothing when the service runs.
std::optional<int> handle_arguments(int argc, const char* const* argv, const char* version, std::FILE* out,
                                    std::FILE* err);

using admin::admin_path_segment;

// "(includes ACME challenge support)" or "(ACME challenge disabled)".
std::string acme_suffix(const config::Settings& settings);

http::CorsPolicy admin_cors_policy();
http::CorsPolicy viewer_cors_policy();

}  // namespace pelorin::server
