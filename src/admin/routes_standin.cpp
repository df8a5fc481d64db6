/*
 * Builds route groups that decline every request as not found behind their CORS layer, and a
 * service that answers whatever the tree refused with one fixed 404 body.
 */
#include "admin/routes.hpp"

namespace pelorin::admin {

namespace {
http::Route declining() {
  return [](const http::Request&) -> http::Task<http::Outcome> { co_return http::not_found(); };
}
}  // namespace

http::Route admin_api_routes(http::CorsPolicy cors, server::StatePtr) {
  return http::with_cors(std::move(cors), declining());
}

// The four strings have no effect; only cors is used.
http::Route admin_ui_routes(std::string, std::string, std::string, std::string, http::CorsPolicy cors) {
  return http::with_cors(std::move(cors), declining());
}

http::Service admin_service(http::Route tree) {
  auto handler = [](const http::Request&, http::Rejection) -> http::Task<http::Response> {
    co_return http::Response::json(404, R"({"error":"Not Found"})");
  };
  return http::recover(std::move(tree), std::move(handler));
}

}  // namespace pelorin::admin
