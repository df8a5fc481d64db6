#pragma once
// Talking to a running server's admin API the way a test does: requests, a login
// with the harness credentials, and the system-log rows it wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test {

// A request to the admin port; a body goes as JSON; `from` picks the source address.
HttpResponse admin_request(const ServerProcess& server, std::string method, std::string_view path,
                           std::optional<std::string> body = std::nullopt, Headers headers = {},
                           std::optional<std::string> from = std::nullopt);

// "session_id=<id>" from a login with the harness credentials, or "" when it failed.
std::string login(const ServerProcess& server, std::optional<std::string> from = std::nullopt);

// system_logs rows of that level with exactly that message, or starting with `prefix`.
std::int64_t system_rows(const ServerProcess& server, const std::string& level, const std::string& message);
std::int64_t system_rows_starting(const ServerProcess& server, const std::string& level, const std::string& prefix);

}  // namespace pelorin::test
