#pragma once
// The server restart of the admin panel: answers at once, then runs
// `systemctl restart pelorin` after a short pause.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "admin/api.hpp"
#include "runtime/process.hpp"

namespace pelorin::admin {

// The restart command: a fixed argument vector, the program found through PATH, no shell.
runtime::ProcessSpec restart_command();

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const runtime::ProcessResult& r);

// POST /api/restart_server. A restart already under way is not started again; the
// flag clears when the command has ended without ending this process.
http::Route restart_server_route(const ApiContext& ctx);

}  // namespace pelorin::admin
