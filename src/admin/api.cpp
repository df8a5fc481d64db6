/*
 * Turns a method, a path pattern and a handler into a route with a fixed order of checks, and
 * supplies helpers for client addresses, log text and replies. route() and guarded_route() share
 * make_route and differ only in whether a context for the session check goes along. A request
 * whose path does not match ends as not_found, a wrong method or a failed session check becomes a
 * rejection, and only what passes reaches the handler.
 */
#include "admin/api.hpp"

#include <filesystem>

#include "admin/auth.hpp"
#include "runtime/json_record.hpp"

namespace pelorin::admin {

namespace {

// Path first, then method: a route whose path does not match never refuses for any other reason.
struct RouteSpec {
  std::string method;
  std::string pattern;
  Handler handler;
};

// The returned lambda is a coroutine that reads `spec` and `guard` from its closure, so the route
// object and the request must outlive the task. The shared pointer lets copies of a route use one
// spec.
http::Route make_route(std::shared_ptr<const RouteSpec> spec, std::optional<ApiContext> guard) {
  return [spec = std::move(spec), guard = std::move(guard)](const http::Request& req) -> http::Task<http::Outcome> {
    auto params = http::match_path(req.path, spec->pattern);
    if (!params) co_return http::not_found();
    // HEAD is answered as GET would be; the server leaves the body out. A GET that
    // runs an operation is never run for HEAD, which only asks for headers.
    const bool head_of_get = req.method == "HEAD" && spec->method == "GET";
    if (head_of_get && get_runs_an_operation(req.path)) {
      auto reply = message_reply(405, "Method Not Allowed");
      reply.headers.set("allow", "GET");
      co_return reply;
    }
    if (!head_of_get) {
      if (auto refused = http::require_method(req, spec->method)) co_return http::reject(std::move(*refused));
    }
    if (guard) {
      if (auto refused = require_session(*guard, req)) co_return http::reject(std::move(*refused));
    }
    co_return co_await spec->handler(req, std::move(*params));
  };
}

}  // namespace

bool get_runs_an_operation(std::string_view path) {
  return http::match_path(path, "/api/reload_config").has_value();
}

http::Route route(std::string method, std::string pattern, Handler handler) {
  return make_route(std::make_shared<const RouteSpec>(RouteSpec{std::move(method), std::move(pattern), std::move(handler)}),
                    std::nullopt);
}

http::Route guarded_route(const ApiContext& ctx, std::string method, std::string pattern, Handler handler) {
  return make_route(std::make_shared<const RouteSpec>(RouteSpec{std::move(method), std::move(pattern), std::move(handler)}),
                    ctx);
}

boost::asio::ip::address client_address(const http::Request& req) {
  if (req.peer) return req.peer->ip;
  return boost::asio::ip::address_v4::any();
}

std::string client_ip(const http::Request& req) { return client_address(req).to_string(); }

std::string_view request_scheme() {
  // With the error_code overload a failed lookup counts as a missing file, so the answer is then
  // "http" and nothing is thrown.
  std::error_code ec;
  const bool tls = std::filesystem::exists("ssl/cert.pem", ec) && std::filesystem::exists("ssl/key.pem", ec);
  return tls ? "https" : "http";
}

std::string_view loggable_user_agent(const http::Request& req) {
  auto ua = req.header("user-agent");
  if (!ua) return "unknown";
  // One byte outside tab and 0x20 to 0x7e discards the whole value, so a header cannot bring line
  // breaks or terminal escapes into the log.
  for (unsigned char c : *ua)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "unknown";
  return *ua;
}

http::Response json_reply(unsigned status, std::string body) { return http::Response::json(status, std::move(body)); }

http::Response message_reply(unsigned status, std::string_view message) {
  std::string out = R"({"message":)";
  runtime::json::append_escaped(out, message);
  out += '}';
  return json_reply(status, std::move(out));
}

http::Response no_store(http::Response r) {
  r.headers.set("cache-control", "no-store");
  return r;
}

}  // namespace pelorin::admin
