#include "admin/routes.hpp"

#include <boost/asio/this_coro.hpp>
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
  return (req.method == "GET" || req.method == "HEAD") &&
         (req.path == "/api/settings" || req.path == "/api/system_token");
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

// Only these methods leave everything as it was; every other request may change a
// channel, a file or the running state. One GET route does too (get_runs_an_operation);
// HEAD never runs it.
bool changes_nothing(const http::Request& req) {
  if (req.method == "GET" && get_runs_an_operation(req.path)) return false;
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
}

struct DetachedRequest {
  http::Route table;
  http::Request req;
};

// Built outside the coroutine: the spawned task owns its copy of the request.
std::shared_ptr<DetachedRequest> detach(const http::Route& table, const http::Request& req) {
  return std::make_shared<DetachedRequest>(DetachedRequest{table, req});
}

http::Task<http::Outcome> serve_detached(std::shared_ptr<DetachedRequest> detached) {
  auto d = detached;
  co_return co_await d->table(d->req);
}

// An operation that has started runs to its end whatever its client does. Every
// request that may change something is served by a task of its own, which the
// connection's cancellation (client gone, stream reset, a proxy's time-out) never
// reaches; when nobody waits any more its reply is dropped.
http::Route run_to_end(http::Route table) {
  return [table = std::move(table)](const http::Request& req) -> http::Task<http::Outcome> {
    if (changes_nothing(req)) co_return co_await table(req);
    auto detached = detach(table, req);
    std::string name = "admin " + req.method + " " + req.path;
    auto ex = co_await boost::asio::this_coro::executor;
    auto handle = runtime::spawn(ex, serve_detached(std::move(detached)), std::move(name));
    auto joined = co_await handle.join();
    if (joined.status == runtime::JoinStatus::returned && joined.value) co_return std::move(*joined.value);
    throw std::runtime_error(joined.error);
  };
}

}  // namespace

ApiContext server_api_context(server::StatePtr state) {
  auto certificates = tls::server_certificate_env(state);
  return ApiContext{
      .state = std::move(state),
      .settings = [] { return config::get_settings(); },
      .sessions = admin_sessions(),
      .login_throttle = std::make_shared<LoginThrottle>(config::config_paths().data_dir / "admin_logins.json"),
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

std::function<void(http::ServerOptions&)> admin_listener_limits(const ApiContext& ctx) {
  return [ctx](http::ServerOptions& o) {
    const std::size_t logged_in = o.body_limit;
    auto known = [ctx](const boost::asio::ip::address& ip) {
      return ctx.login_throttle && ctx.login_throttle->known_address(ip.to_string());
    };
    auto is_login = [](const http::Request& head) { return head.method == "POST" && head.path == "/api/auth"; };
    o.body_limit_for = [ctx, logged_in, is_login](const http::Request& head) {
      if (!require_session(ctx, head)) return logged_in;
      // Cluster nodes talk to each other without an admin session (their own check
      // runs in the route): a heartbeat carries a node's whole channel list.
      if (head.path.starts_with("/api/cluster/internal/")) return std::min(kClusterBodyLimit, logged_in);
      if (is_login(head)) return std::min(kLoginBodyLimit, logged_in);
      return std::min(kAnonymousBodyLimit, logged_in);
    };
    // restrict_ip: an address the login would refuse holds nothing, not even a slot.
    o.admit_peer = [ctx](const boost::asio::ip::address& ip) {
      const config::SettingsPtr settings = ctx.settings();
      return !settings->restrict_ip || ip_allowed(settings->allowed_ips, ip);
    };
    o.known_party = known;
    o.max_connections = kAdminMaxConnections;
    o.max_connections_per_address = kAdminConnectionsPerAddress;
    o.reserved_connections = kAdminReservedConnections;
    o.party_memory_limit = kAdminPartyMemory;
    o.memory_limit = kAdminMemory;
    o.memory_reserve = kAdminMemoryReserve;
    o.pending_body_limit = kAdminPendingBodyLimit;
    o.body_pools = {
        http::BodyPool{.limit = kAdminAnonymousBodies, .per_address = kAdminAnonymousBodiesPerAddress},
        http::BodyPool{.limit = kAdminLoginBodies, .per_address = kAdminLoginBodiesPerAddress},
        http::BodyPool{.favoured = true},
        http::BodyPool{.limit = kAdminKnownLoginBodies, .per_address = kAdminKnownLoginBodiesPerAddress},
    };
    o.body_pool_for = [ctx, known, is_login](const http::Request& head) -> std::size_t {
      if (!require_session(ctx, head)) return 2;
      if (head.path.starts_with("/api/cluster/internal/")) return 2;  // members only: see answer_head
      if (is_login(head)) return head.peer && known(head.peer->ip) ? 3 : 1;
      return 0;
    };
    // The member check needs the peer address alone: a stranger's request to a
    // cluster-internal route is refused before its body is read or counted.
    o.answer_head = [ctx](const http::Request& head) -> std::optional<http::Response> {
      if (!head.path.starts_with("/api/cluster/internal/")) return std::nullopt;
      const config::SettingsPtr settings = ctx.settings();
      if (cluster::from_cluster_peer(*settings, head)) return std::nullopt;
      return rejection_reply(cluster::access_denied(), *settings);
    };
  };
}

http::Route api_group(http::CorsPolicy cors, const ApiContext& ctx, http::Route table) {
  return http::with_cors(std::move(cors), with_request_log(ctx, run_to_end(std::move(table))));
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
