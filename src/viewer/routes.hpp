#pragma once
// The viewer servers' request handling: CORS, the route tree in its fixed order,
// one debug line per request, and the rejection handler for what no route answered.
#include "http/cors.hpp"
#include "http/router.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

// Fixed: any origin; GET, POST, OPTIONS; three request headers; a day of max-age.
http::CorsPolicy viewer_cors_policy();

// The viewer routes alone, tried in order (no CORS, no rejection handling).
http::Route viewer_route_tree(server::StatePtr state);

// The viewer pipeline; it answers every request.
http::Service stream_server_service(server::StatePtr state);

// What both viewer listeners serve: `acme` first, whose own replies bypass the
// pipeline, then the pipeline.
http::Service viewer_server_filter(http::Route acme, server::StatePtr state);

}  // namespace pelorin::viewer
