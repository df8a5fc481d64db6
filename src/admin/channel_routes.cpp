/*
 * Ties the HTTP paths of channel administration to their handlers. Each path goes through
 * guarded_route together with a lambda that carries its own copy of one ChannelAdmin. Requests
 * with a body first pass through a small coroutine that parses it and answers a parse failure with
 * a rejection, so the handler behind it is not reached; requests without a body go straight to
 * their handler. A channel name from the path is turned into an owned std::string before the
 * handler gets it.
 */
#include "admin/channel_routes.hpp"

#include <nlohmann/json.hpp>

#include "admin/channel_admin.hpp"
#include "http/json_body.hpp"

namespace pelorin::admin {

namespace {

using http::Outcome;
using http::Request;
using runtime::Task;

// The request is held by reference, so it must stay alive until the body has been parsed; nothing
// reads it after the first co_await. The same holds for the other coroutines here that take a
// request.
Task<Outcome> add_route(ChannelAdmin admin, const Request& req) {
  auto body = http::json_value_body(req);
  if (!body) co_return http::reject(std::move(body.error()));
  co_return co_await add_streams_handler(admin, std::move(*body));
}

Task<Outcome> edit_route(ChannelAdmin admin, const Request& req, std::string name) {
  auto body = http::json_body<config::StreamConfig>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  co_return co_await edit_stream_route(admin, std::move(name), std::move(*body));
}

// A body that does not decode as a TranscodingUpdate is rejected here, before the channel is
// looked up.
Task<Outcome> transcoding_route(ChannelAdmin admin, const Request& req, std::string name) {
  auto body = http::json_body<TranscodingUpdate>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  co_return co_await edit_transcoding_handler(admin, std::move(name), std::move(*body));
}

Task<Outcome> logs_route(ChannelAdmin admin, const Request& req, std::string name) {
  auto body = log_time_query_body(req);
  if (!body) co_return http::reject(std::move(body.error()));
  co_return co_await stream_logs_handler(admin, std::move(name), std::move(*body));
}

// The toggle's last segment belongs to its path: only "true" and "false" match.
http::Route toggle_path(const ApiContext& ctx, ChannelAdmin admin, bool enabled) {
  // The flag reaches the handler through the capture, not through the parameters: POST
  // /api/stream/news/toggle/true gives p[0] = "news" and enabled = true.
  std::string pattern = enabled ? "/api/stream/{}/toggle/true" : "/api/stream/{}/toggle/false";
  return guarded_route(ctx, "POST", std::move(pattern), [admin, enabled](const Request&, Params p) {
    return toggle_stream_route(admin, std::string(p[0]), enabled);
  });
}

}  // namespace

ChannelAdmin channel_admin(const ApiContext& ctx) {
  return ChannelAdmin{
      .state = ctx.state, .channels = ctx.channels, .index_root = ctx.index_root, .settings = ctx.settings};
}

http::Route channel_routes(const ApiContext& ctx) {
  // The lambdas capture this local by value because they run after the function has returned; a
  // reference capture would dangle.
  const ChannelAdmin admin = channel_admin(ctx);
  return http::first_of({
      guarded_route(ctx, "GET", "/api/broadcast_status",
                    [admin](const Request&, Params) { return get_streams_handler(admin); }),
      guarded_route(ctx, "GET", "/api/streams",
                    [admin](const Request&, Params) { return list_stream_configs_handler(admin); }),
      guarded_route(ctx, "POST", "/api/streams/add",
                    [admin](const Request& req, Params) { return add_route(admin, req); }),
      guarded_route(ctx, "GET", "/api/streams/{}/config",
                    [admin](const Request&, Params p) { return get_stream_config_handler(admin, std::string(p[0])); }),
      guarded_route(ctx, "PUT", "/api/streams/{}/edit",
                    [admin](const Request& req, Params p) { return edit_route(admin, req, std::string(p[0])); }),
      guarded_route(
          ctx, "PUT", "/api/streams/{}/edit_transcoding",
          [admin](const Request& req, Params p) { return transcoding_route(admin, req, std::string(p[0])); }),
      guarded_route(ctx, "DELETE", "/api/streams/{}/delete",
                    [admin](const Request&, Params p) { return delete_stream_handler(admin, std::string(p[0])); }),
      toggle_path(ctx, admin, true),
      toggle_path(ctx, admin, false),
      guarded_route(ctx, "POST", "/api/restart_streams",
                    [admin](const Request&, Params) { return restart_streams_handler(admin); }),
      guarded_route(ctx, "POST", "/api/streams/{}/restart",
                    [admin](const Request&, Params p) { return restart_stream_handler(admin, std::string(p[0])); }),
      guarded_route(ctx, "GET", "/api/reload_config",
                    [admin](const Request&, Params) { return reload_config_handler(admin); }),
  });
}

// This route is not part of channel_routes, so a caller that wants the whole set has to add both.
http::Route channel_log_route(const ApiContext& ctx) {
  const ChannelAdmin admin = channel_admin(ctx);
  return guarded_route(ctx, "POST", "/api/streams/logs/{}",
                       [admin](const Request& req, Params p) { return logs_route(admin, req, std::string(p[0])); });
}

}  // namespace pelorin::admin
