#include "admin/routes.hpp"

#include <spdlog/spdlog.h>

#include "admin/archive_routes.hpp"
#include "admin/auth.hpp"
#include "admin/channel_routes.hpp"
#include "admin/rejection.hpp"
#include "admin/restart.hpp"
#include "admin/sessions.hpp"
#include "admin/settings_routes.hpp"
#include "admin/status.hpp"
#include "cluster/routes.hpp"
#include "config/paths.hpp"
#include "notify/server_address.hpp"
#include "stats/routes.hpp"
#include "tls/environment.hpp"
#include "tls/routes.hpp"

namespace pelorin::admin {

namespace {

void log_api_request(const ApiContext& ctx, const http::Request& req) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  const config::SettingsPtr s = ctx.settings();
  spdlog::debug("Incoming API request: method={}, url={}://{}:{}{}, ip={}, user_agent={}", req.method,
                request_scheme(), s->address, s->admin_port, req.path.empty() ? "/" : req.path,
                req.peer ? req.peer->to_string() : "unknown", loggable_user_agent(req));
}

// The settings and the system token hold secrets: no cache may keep them, whichever
// group serves them.
bool reply_carries_secret(const http::Request& req) {
  return req.method == "GET" && (req.path == "/api/settings" || req.path == "/api/system_token");
}

// One debug line per request once the table has finished with it, answered or refused.
http::Route with_request_log(ApiContext ctx, http::Route table) {
  return [ctx = std::move(ctx), table = std::move(table)](const http::Request& req) -> http::Task<http::Outcome> {
    http::Outcome out = co_await table(req);
    if (out && reply_carries_secret(req)) *out = no_store(std::move(*out));
    log_api_request(ctx, req);
    co_return out;
  };
}

}  // namespace

ApiContext server_api_context(server::StatePtr state) {
  auto certificates = tls::server_certificate_env(state);
  return ApiContext{
      .state = std::move(state),
      .settings = [] { return config::get_settings(); },
      .sessions = admin_sessions(),
      .login_throttle = std::make_shared<LoginThrottle>(),
      .ssl_dir = config::config_paths().ssl_dir,
      .channels = &config::channels_store(),
      .index_root = "indexes",
      .settings_file = config::settings_path(),
      .settings_cell = &config::settings_cell(),
      .server_address = &notify::server_ip_cache(),
      .certificates = std::move(certificates),
  };
}

http::Route admin_api_table(const ApiContext& ctx) {
  // The routes in the order the server tries them. Each later group is one function
  // from its own file, put in at its place below; until then its requests decline
  // as not found like any unknown path.
  return http::first_of({
      login_route(ctx),   // POST /api/auth
      logout_route(ctx),  // POST /api/logout
      viewer_session_routes(ctx),  // GET /api/sessions, POST /api/toggle_session
      channel_routes(ctx),  // /api/broadcast_status, /api/streams, add, config, edit, edit_transcoding,
                            // delete, /api/stream/{name}/toggle/{enabled}, restart_streams, restart, reload_config
      stats::system_stats_routes(ctx),  // /api/system_stats, /api/system_stats_history, /api/system/logs
      channel_log_route(ctx),  // POST /api/streams/logs/{name}
      session_logs_route(ctx),  // POST /api/session/logs/{id}
      stats::request_log_routes(ctx),  // POST /api/client_requests/logs/{key}, /api/client_responses/logs/{key}
      archive_routes(ctx),  // GET /api/archive_chunks/{name}, /api/archive_map/{name}
      settings_routes(ctx),  // GET and PUT /api/settings, GET /api/system_token
      notification_test_route(ctx),  // POST /api/admin/test-api-notifications
      settings_info_routes(ctx),  // /api/admin/api-notifications-stats, /api/settings/reload, /api/settings/info
      cluster::cluster_admin_routes(ctx),  // GET /api/cluster/health/{node}, POST /api/cluster/logs
      cluster::cluster_status_routes(ctx),  // GET /api/cluster/status, assignments, validate, info
      cluster::cluster_assignment_routes(ctx),  // POST /api/cluster/assign, DELETE /api/cluster/unassign/{stream}
      cluster::cluster_internal_routes(ctx),  // /api/cluster/internal/heartbeat, channels, node-info,
                                              // channels-status, status, assignments
      restart_server_route(ctx),  // POST /api/restart_server
      check_auth_route(ctx),  // GET /api/check_auth
      traffic_and_certificate_routes(ctx),  // /api/traffic/stats, /api/traffic/reset, /api/ssl/status
      tls::certificate_routes(ctx),  // /api/ssl/obtain, /api/ssl/renew, /api/ssl/validate-domain,
                                     // /api/ssl/upload-manual
  });
}

http::Route api_group(http::CorsPolicy cors, const ApiContext& ctx, http::Route table) {
  return http::with_cors(std::move(cors), with_request_log(ctx, std::move(table)));
}

http::Route admin_api_routes(http::CorsPolicy cors, const ApiContext& ctx) {
  return api_group(std::move(cors), ctx, admin_api_table(ctx));
}

http::Service admin_service(http::Route tree, SettingsSource settings) {
  http::RejectionHandler handler = [settings = std::move(settings)](const http::Request&,
                                                                     http::Rejection rejection) -> http::Task<http::Response> {
    const config::SettingsPtr snapshot = settings();
    co_return rejection_reply(rejection, *snapshot);
  };
  return http::recover(std::move(tree), std::move(handler));
}

http::Service admin_service(http::Route tree) {
  return admin_service(std::move(tree), [] { return config::get_settings(); });
}

}  // namespace pelorin::admin
