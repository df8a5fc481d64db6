// Stand-in until the admin web application lands: its group declines every
// request, behind the admin CORS policy.
#include "admin/routes.hpp"

namespace pelorin::admin {

http::Route admin_ui_routes(std::string, std::string, std::string, std::string, http::CorsPolicy cors) {
  http::Route declining = [](const http::Request&) -> http::Task<http::Outcome> { co_return http::not_found(); };
  return http::with_cors(std::move(cors), std::move(declining));
}

}  // namespace pelorin::admin
