/*
 * Wraps a route so that cross-origin requests are answered by a policy held as data. A request
 * without an Origin header goes straight to the inner route. An OPTIONS request with one counts as
 * a preflight and is answered here, without reaching the inner route; other methods pass through
 * and get the origin set on their response. The allow lists are joined into header text once, when
 * the route is built, and the returned closure owns them along with the policy and the inner
 * route.
 */
#include "http/cors.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelorin::http {

namespace {
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

Rejection forbidden(std::string why) { return Rejection::of(RejectionKind::cors_forbidden, std::move(why)); }

// nullopt when the preflight asks only for what the policy allows.
std::optional<Rejection> check_preflight(const CorsPolicy& p, const Request& req) {
  auto method = req.header("access-control-request-method");
  if (!method) return forbidden("preflight without Access-Control-Request-Method");
  if (std::ranges::find(p.allowed_methods, *method) == p.allowed_methods.end())
    return forbidden("request-method not allowed");
  for (std::string_view line : req.headers.get_all("access-control-request-headers")) {
    while (true) {
      // Without a comma left, find() gives npos and substr(0, npos) is the whole rest, so the last
      // name is still checked before the loop ends. "X-A, X-B" is looked up as "X-A" and then
      // "X-B".
      auto comma = line.find(',');
      std::string_view name = trim(line.substr(0, comma));
      bool known = std::ranges::any_of(p.allowed_headers, [&](const std::string& h) { return iequals(h, name); });
      if (!known) return forbidden(fmt::format("header not allowed: {:?}", name));
      if (comma == std::string_view::npos) break;
      line = line.substr(comma + 1);
    }
  }
  return std::nullopt;
}
}  // namespace

Route with_cors(CorsPolicy policy, Route inner) {
  auto allow_methods = join(policy.allowed_methods);
  auto allow_headers = join(policy.allowed_headers);
  return [policy = std::move(policy), inner = std::move(inner), allow_methods = std::move(allow_methods),
          allow_headers = std::move(allow_headers)](const Request& req) -> Task<Outcome> {
    auto origin = req.header("origin");
    if (!origin) co_return co_await inner(req);
    // The origin is echoed back, so it must be fit to go on the wire.
    if (!is_valid_header_value(*origin)) co_return reject(forbidden("origin is not a valid header value"));
    if (req.method == "OPTIONS") {
      if (auto refused = check_preflight(policy, req)) co_return reject(std::move(*refused));
      Response r = Response::empty(200);
      r.headers.add("access-control-allow-origin", std::string(*origin));
      r.headers.add("access-control-allow-headers", allow_headers);
      r.headers.add("access-control-allow-methods", allow_methods);
      // Without a max_age the header is left out, and the browser falls back on its own default
      // for caching the preflight.
      if (policy.max_age) r.headers.add("access-control-max-age", std::to_string(policy.max_age->count()));
      co_return r;
    }
    Outcome o = co_await inner(req);
    if (o) o->headers.set("access-control-allow-origin", std::string(*origin));
    co_return o;
  };
}

}  // namespace pelorin::http
