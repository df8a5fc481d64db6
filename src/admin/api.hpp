#pragma once
// What every admin API route group builds on: the context it is given, the route
// builders that run the checks of a route in their fixed order (path, method,
// session filter, then the handler, which reads its body), and reply helpers.
//
// A group lives in its own file as one function returning an http::Route, e.g.
//
//   http::Route traffic_routes(const ApiContext& ctx) {
//     return http::first_of({
//         guarded_route(ctx, "GET", "/api/traffic/stats", [ctx](const http::Request& req, Params) {
//           return traffic_stats(ctx, req);
//         }),
//     });
//   }
//
// and is added to the table in routes.cpp at its place.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/channels_file.hpp"
#include "config/settings_store.hpp"
#include "http/json_body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "server/state.hpp"

namespace pelorin::notify {
class ServerAddress;
}

namespace pelorin::tls {
struct CertificateEnv;  // tls/environment.hpp
}

namespace pelorin::admin {

class AdminSessions;
class LoginThrottle;

using SettingsSource = std::function<config::SettingsPtr()>;

struct ApiContext {
  server::StatePtr state;
  // The live settings snapshot, taken anew by every request (config::get_settings in the server).
  SettingsSource settings;
  // ADMIN_SESSIONS: the admin logins the session filter accepts.
  std::shared_ptr<AdminSessions> sessions;
  // Slows repeated failed logins from one address.
  std::shared_ptr<LoginThrottle> login_throttle;
  // Holds cert.pem and key.pem.
  std::filesystem::path ssl_dir;
  // channels.json with CONFIG_FILE_LOCK, and the folder of the channels' archive
  // indexes (relative to the working directory in the server).
  config::ChannelsFile* channels = nullptr;
  std::filesystem::path index_root = "indexes";
  // settings.json and SETTINGS, for the settings routes' save and reload.
  std::filesystem::path settings_file;
  config::SettingsCell* settings_cell = nullptr;
  // This server's address as notifications name it (SERVER_IP_CACHE in the server).
  notify::ServerAddress* server_address = nullptr;
  // What the certificate endpoints work with (certbot, the certificate lock); when
  // unset they take state, settings and ssl_dir from here.
  std::shared_ptr<const tls::CertificateEnv> certificates;
};

// The "{}" segments of a route's pattern, as views into the request's path.
using Params = std::vector<std::string_view>;
using Handler = std::function<http::Task<http::Outcome>(const http::Request&, Params)>;

// A route without the session filter: path, then method, then the handler.
http::Route route(std::string method, std::string pattern, Handler handler);
// A route behind the session filter: path, then method, then `require_session`, then
// the handler. An unauthenticated request never reaches the handler, so its body is
// never read.
http::Route guarded_route(const ApiContext& ctx, std::string method, std::string pattern, Handler handler);

// True for the GET routes that change something (the reload of channels.json, which
// stops, starts and removes channels): HEAD on them is refused with 405 and never runs them.
bool get_runs_an_operation(std::string_view path);

// The session filter: nullopt when the request may go on; otherwise the refusal
// ("Not authenticated", or "Access denied: IP not allowed" under restrict_ip).
std::optional<http::Rejection> require_session(const ApiContext& ctx, const http::Request& req);

// The peer's address; 0.0.0.0 when the listener does not know it.
boost::asio::ip::address client_address(const http::Request& req);
// Its text without port ("192.0.2.7", "2001:db8::1").
std::string client_ip(const http::Request& req);

// The scheme the admin server is reached by: "https" while both ssl/cert.pem and
// ssl/key.pem exist relative to the working directory (looked at on every call).
std::string_view request_scheme();
// The User-Agent for a log line: "unknown" when absent or not visible ASCII and tabs.
std::string_view loggable_user_agent(const http::Request& req);

// A compact JSON reply.
http::Response json_reply(unsigned status, std::string body);
// {"message": ...}, the shape of every error reply.
http::Response message_reply(unsigned status, std::string_view message);
// Marks a reply that carries a secret (a cookie, a token, the settings) as never to be stored.
http::Response no_store(http::Response r);

}  // namespace pelorin::admin
