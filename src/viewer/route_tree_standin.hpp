#pragma once
// Stand-in for the viewer route tree until the live outputs land: every request
// gets a JSON 404 behind the viewer CORS policy.
#include "http/cors.hpp"
#include "http/router.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

http::Service viewer_route_tree_standin(http::CorsPolicy cors, server::StatePtr state);

}  // namespace pelorin::viewer
