#pragma once
// Stand-in until the admin API lands: both route sets answer every request with a
// JSON 404, behind the admin CORS policy.
#include <string>

#include "http/cors.hpp"
#include "http/router.hpp"
#include "server/state.hpp"

namespace pelorin::admin {

http::Route admin_api_routes(http::CorsPolicy cors, server::StatePtr state);
http::Route admin_ui_routes(std::string admin_path, std::string login_segment, std::string host_header,
                            std::string session_cookie, http::CorsPolicy cors);
// Turns what the admin tree refused into a JSON error reply.
http::Service admin_service(http::Route tree);

}  // namespace pelorin::admin
