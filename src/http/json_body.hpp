#pragma once
// The JSON body reader of routes: a Content-Type that names something other than
// JSON is refused before the body is looked at; a body that does not read into the
// record is refused with the reader's own description.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/request.hpp"
#include "http/router.hpp"
#include "runtime/json_record.hpp"

namespace pelorin::http {

// Every body error description starts with this text.
inline constexpr std::string_view kBodyErrorPrefix = "Request body deserialize error: ";

// nullopt when the request has no Content-Type or one naming JSON
// (application/json, application/<x>+json, with any parameters).
std::optional<Rejection> require_json_content_type(const Request& req);

// The body as one JSON value, for a route that accepts several shapes (a repeated
// key keeps its last value).
std::expected<nlohmann::json, Rejection> json_value_body(const Request& req);

template <class T>
std::expected<T, Rejection> json_body(const Request& req) {
  if (auto refused = require_json_content_type(req)) return std::unexpected(std::move(*refused));
  auto read = runtime::json::read<T>(req.body);
  if (!read) return std::unexpected(Rejection::json_body(std::string(kBodyErrorPrefix) + read.error()));
  return std::move(*read);
}

}  // namespace pelorin::http
