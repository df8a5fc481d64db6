#pragma once
// The settings side of the admin API: reading, saving and reloading the settings,
// the settings file's details, the system token, and the notification checks.
#include <string>
#include <string_view>

#include "admin/api.hpp"

namespace pelorin::admin {

// GET /api/settings, PUT /api/settings, GET /api/system_token.
http::Route settings_routes(const ApiContext& ctx);
// POST /api/admin/test-api-notifications.
http::Route notification_test_route(const ApiContext& ctx);
// GET /api/admin/api-notifications-stats, POST /api/settings/reload, GET /api/settings/info.
http::Route settings_info_routes(const ApiContext& ctx);

// The notification URL as the statistics show it: whole up to 20 bytes, else its
// first and last 10 bytes around "..." (cut back to whole UTF-8 characters).
std::string shortened_url(std::string_view url);
// The URL as a log line may show it: user information and query replaced by
// "***", fragment dropped.
std::string loggable_url(std::string_view url);

}  // namespace pelorin::admin
