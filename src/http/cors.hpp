#pragma once
// CORS as data: a layer around a route that answers accepted preflights itself, refuses
// the others, and echoes the request's Origin on every reply of the inner route.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace pelorin::http {

struct CorsPolicy {
  std::vector<std::string> allowed_methods;  // compared exactly, e.g. "GET"
  std::vector<std::string> allowed_headers;  // compared without regard to case
  std::optional<std::chrono::seconds> max_age;
};

// Any origin is accepted and echoed; no credentials and no exposed headers are announced.
Route with_cors(CorsPolicy policy, Route inner);

}  // namespace pelorin::http
