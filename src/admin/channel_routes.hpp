#pragma once
// The channel administration routes of the admin API.
#include <functional>
#include <optional>

#include "admin/channel_common.hpp"
#include "http/router.hpp"

namespace pelorin::admin {

// The session check of guarded routes: nullopt lets the request through.
using SessionCheck = std::function<std::optional<http::Rejection>(const http::Request&)>;

// Every channel route: status and definitions listings, add, config, edit,
// transcoding edit, delete, toggle, restart-all, restart, reload and the
// channel log listing. Each checks path, method, session, body, in that order.
http::Route channel_admin_routes(ChannelAdmin admin, SessionCheck require_session);

}  // namespace pelorin::admin
