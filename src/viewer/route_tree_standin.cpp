/*
 * Wraps one route that declines every request in the CORS policy, then in a recover handler that
 * turns the decline into a JSON 404 response.
 */
#include "viewer/route_tree_standin.hpp"

namespace pelorin::viewer {

http::Service viewer_route_tree_standin(http::CorsPolicy cors, server::StatePtr) {
  // The decline has to be an outcome rather than a reply, because recover calls its handler for
  // what the inner route refuses.
  http::Route declining = [](const http::Request&) -> http::Task<http::Outcome> { co_return http::not_found(); };
  auto handler = [](const http::Request&, http::Rejection) -> http::Task<http::Response> {
    co_return http::Response::json(404, R"({"error":"Not Found"})");
  };
  return http::recover(http::with_cors(std::move(cors), std::move(declining)), std::move(handler));
}

}  // namespace pelorin::viewer
