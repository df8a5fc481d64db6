#pragma once
// The JSON body filter of the admin routes: a Content-Type header, when sent,
// must name JSON, and the body must read as the route's record.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/request.hpp"
#include "http/router.hpp"
#include "runtime/json_record.hpp"

namespace pelorin::admin {

// The refusal of a Content-Type that names another media type than JSON.
std::optional<http::Rejection> require_json_content_type(const http::Request& req);
// The body error refusal: "Request body deserialize error: " + the reader's text.
http::Rejection body_error(std::string reader_text);

// The body as one JSON value (a repeated key keeps its last value).
std::expected<nlohmann::json, http::Rejection> json_value_body(const http::Request& req);

template <class T>
std::expected<T, http::Rejection> json_body(const http::Request& req) {
  if (auto refused = require_json_content_type(req)) return std::unexpected(std::move(*refused));
  auto value = runtime::json::read<T>(req.body);
  if (!value) return std::unexpected(body_error(std::move(value.error())));
  return std::move(*value);
}

}  // namespace pelorin::admin
