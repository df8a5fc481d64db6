/*
 * Gates a JSON route in two steps: the Content-Type is judged first, and the body is parsed after
 * that, so a wrongly labelled request costs no parsing. Either refusal comes back as a Rejection,
 * and a ReadError from the reader becomes one too.
 */
#include "http/json_body.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelorin::http {

namespace {
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<Rejection> require_json_content_type(const Request& req) {
  auto value = req.header("content-type");
  if (!value) return std::nullopt;
  // "application/json; charset=utf-8" is cut to "application/json"; without a semicolon find()
  // gives npos and the whole value stays.
  std::string_view mime = trim(value->substr(0, value->find(';')));
  auto slash = mime.find('/');
  if (slash != std::string_view::npos) {
    std::string_view type = mime.substr(0, slash);
    std::string_view sub = mime.substr(slash + 1);
    // The size must exceed 5, so "problem+json" passes and a bare "+json" does not.
    const bool json_sub = iequals(sub, "json") || (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json"));
    if (iequals(type, "application") && json_sub) return std::nullopt;
  }
  return Rejection::of(RejectionKind::unsupported_media_type, fmt::format("content type {:?} is not JSON", *value));
}

std::expected<nlohmann::json, Rejection> json_value_body(const Request& req) {
  if (auto refused = require_json_content_type(req)) return std::unexpected(std::move(*refused));
  try {
    runtime::json::Reader reader(req.body);
    nlohmann::json value;
    reader.read_any(value);
    reader.finish();
    return value;
  } catch (const runtime::json::ReadError& e) {
    return std::unexpected(Rejection::json_body(std::string(kBodyErrorPrefix) + runtime::json::format_error(e, true)));
  }
}

}  // namespace pelorin::http
