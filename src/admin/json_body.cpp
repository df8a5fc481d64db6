/*
 * Checks the declared media type of a request and parses its body into a JSON value. The type
 * check runs first, so a refused type costs no parsing, and a ReadError thrown while reading
 * becomes a Rejection instead of leaving the function.
 */
#include "admin/json_body.hpp"

#include <nlohmann/json.hpp>

namespace pelorin::admin {

namespace {
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<http::Rejection> require_json_content_type(const http::Request& req) {
  auto type = req.header("content-type");
  if (!type) return std::nullopt;
  // Parameters are cut off: "application/json ; charset=utf-8" becomes "application/json ", and
  // the trim drops the space. Without a ';' find returns npos and substr keeps everything.
  std::string_view media = type->substr(0, type->find(';'));
  if (http::iequals(trimmed(media), "application/json")) return std::nullopt;
  return http::Rejection::of(http::RejectionKind::unsupported_media_type, std::string(*type));
}

http::Rejection body_error(std::string reader_text) {
  return http::Rejection::json_body("Request body deserialize error: " + reader_text);
}

std::expected<nlohmann::json, http::Rejection> json_value_body(const http::Request& req) {
  if (auto refused = require_json_content_type(req)) return std::unexpected(std::move(*refused));
  try {
    runtime::json::Reader reader(req.body);
    nlohmann::json value;
    reader.read_any(value);
    reader.finish();
    return value;
  } catch (const runtime::json::ReadError& e) {
    return std::unexpected(body_error(runtime::json::format_error(e, true)));
  }
}

}  // namespace pelorin::admin
