/*
 * Ties the admin API paths to the handlers for statistics and logs. Each route goes through
 * admin::guarded_route with a small coroutine that awaits its handler; the POST ones first parse
 * the body and reject the request if that fails. The lambdas capture copies of the state pointer
 * or the pool rather than ctx, which is only a reference borrowed for the call.
 */
#include "stats/routes.hpp"

#include "admin/log_time_query.hpp"
#include "http/json_body.hpp"
#include "stats/history.hpp"
#include "stats/logs.hpp"
#include "stats/system_stats_handler.hpp"

namespace pelorin::stats {

namespace {

using admin::Params;

// The captures live in the closure and not in the coroutine frame, so the closure must outlive the
// tasks its calls return.
http::Route client_log_route(const admin::ApiContext& ctx, ClientLog which, std::string pattern) {
  auto pool = ctx.state->pool;
  return admin::guarded_route(ctx, "POST", std::move(pattern),
                              [pool, which](const http::Request& req, Params params) -> http::Task<http::Outcome> {
                                // Index 0 is the single {} of the pattern: a client address, a
                                // session id or "all".
                                std::string key(params.at(0));
                                auto query = admin::log_time_query_body(req);
                                // A bad body ends here, before the database is asked.
                                if (!query) co_return http::reject(std::move(query.error()));
                                co_return co_await get_client_logs_handler(which, std::move(key), *query, pool);
                              });
}

}  // namespace

// The live sample needs the whole state, while the history and log routes need only the pool.
http::Route system_stats_routes(const admin::ApiContext& ctx) {
  auto state = ctx.state;
  auto pool = ctx.state->pool;
  return http::first_of({
      admin::guarded_route(ctx, "GET", "/api/system_stats",
                           [state](const http::Request&, Params) -> http::Task<http::Outcome> {
                             co_return co_await get_system_stats_handler(state);
                           }),
      admin::guarded_route(ctx, "POST", "/api/system_stats_history",
                           [pool](const http::Request& req, Params) -> http::Task<http::Outcome> {
                             auto query = http::json_body<StatsHistoryQuery>(req);
                             if (!query) co_return http::reject(std::move(query.error()));
                             co_return co_await get_system_stats_history_handler(std::move(*query), pool);
                           }),
      admin::guarded_route(ctx, "POST", "/api/system/logs",
                           [pool](const http::Request& req, Params) -> http::Task<http::Outcome> {
                             auto query = admin::log_time_query_body(req);
                             if (!query) co_return http::reject(std::move(query.error()));
                             co_return co_await get_system_logs_handler(*query, pool);
                           }),
  });
}

http::Route request_log_routes(const admin::ApiContext& ctx) {
  return http::first_of({
      client_log_route(ctx, ClientLog::requests, "/api/client_requests/logs/{}"),
      client_log_route(ctx, ClientLog::responses, "/api/client_responses/logs/{}"),
  });
}

}  // namespace pelorin::stats
