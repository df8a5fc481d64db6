#include "admin/channel_routes.hpp"

#include <nlohmann/json.hpp>

#include "admin/channel_admin.hpp"
#include "admin/json_body.hpp"

namespace pelorin::admin {

namespace {

using http::Outcome;
using http::Request;
using runtime::Task;

enum class Op {
  broadcast_status,
  list_configs,
  add,
  get_config,
  edit,
  edit_transcoding,
  remove,
  toggle,
  restart_all,
  restart_one,
  reload,
  logs,
};

struct RouteSpec {
  Op op;
  std::string_view method;
  std::string_view pattern;
};

// In the order of the admin route table.
constexpr RouteSpec kRoutes[] = {
    {Op::broadcast_status, "GET", "/api/broadcast_status"},
    {Op::list_configs, "GET", "/api/streams"},
    {Op::add, "POST", "/api/streams/add"},
    {Op::get_config, "GET", "/api/streams/{}/config"},
    {Op::edit, "PUT", "/api/streams/{}/edit"},
    {Op::edit_transcoding, "PUT", "/api/streams/{}/edit_transcoding"},
    {Op::remove, "DELETE", "/api/streams/{}/delete"},
    {Op::toggle, "POST", "/api/stream/{}/toggle/{}"},
    {Op::restart_all, "POST", "/api/restart_streams"},
    {Op::restart_one, "POST", "/api/streams/{}/restart"},
    {Op::reload, "GET", "/api/reload_config"},
    {Op::logs, "POST", "/api/streams/logs/{}"},
};

// The handler of one matched, authorised request: body filter, then operation.
Task<Outcome> run(ChannelAdmin admin, Op op, const Request& req, std::vector<std::string> params) {
  switch (op) {
    case Op::broadcast_status: co_return co_await get_streams_handler(admin);
    case Op::list_configs: co_return co_await list_stream_configs_handler(admin);
    case Op::add: {
      auto body = json_value_body(req);
      if (!body) co_return http::reject(std::move(body.error()));
      co_return co_await add_streams_handler(admin, std::move(*body));
    }
    case Op::get_config: co_return co_await get_stream_config_handler(admin, params[0]);
    case Op::edit: {
      auto body = json_body<config::StreamConfig>(req);
      if (!body) co_return http::reject(std::move(body.error()));
      co_return co_await edit_stream_route(admin, params[0], std::move(*body));
    }
    case Op::edit_transcoding: {
      auto body = json_body<TranscodingUpdate>(req);
      if (!body) co_return http::reject(std::move(body.error()));
      co_return co_await edit_transcoding_handler(admin, params[0], std::move(*body));
    }
    case Op::remove: co_return co_await delete_stream_handler(admin, params[0]);
    case Op::toggle: co_return co_await toggle_stream_route(admin, params[0], params[1] == "true");
    case Op::restart_all: co_return co_await restart_streams_handler(admin);
    case Op::restart_one: co_return co_await restart_stream_handler(admin, params[0]);
    case Op::reload: co_return co_await reload_config_handler(admin);
    case Op::logs: {
      auto body = json_body<LogTimeQuery>(req);
      if (!body) co_return http::reject(std::move(body.error()));
      co_return co_await stream_logs_handler(admin, params[0], std::move(*body));
    }
  }
  co_return http::not_found();
}

// Path, method and session checks; nullopt-free params on a match.
std::expected<std::vector<std::string>, http::Rejection> admit(const RouteSpec& spec, const Request& req,
                                                               const SessionCheck& require_session) {
  auto matched = http::match_path(req.path, spec.pattern);
  if (!matched) return std::unexpected(http::Rejection::not_found());
  std::vector<std::string> params(matched->begin(), matched->end());
  // The toggle's last segment is part of its path: anything but true/false does not match.
  if (spec.op == Op::toggle && params[1] != "true" && params[1] != "false")
    return std::unexpected(http::Rejection::not_found());
  if (auto refused = http::require_method(req, spec.method)) return std::unexpected(std::move(*refused));
  if (require_session) {
    if (auto refused = require_session(req)) return std::unexpected(std::move(*refused));
  }
  return params;
}

Task<Outcome> serve(ChannelAdmin admin, SessionCheck require_session, const Request& req) {
  http::Rejection refusal = http::Rejection::not_found();
  for (const auto& spec : kRoutes) {
    auto admitted = admit(spec, req, require_session);
    if (admitted) co_return co_await run(admin, spec.op, req, std::move(*admitted));
    refusal = std::move(refusal).combined_with(std::move(admitted.error()));
  }
  co_return http::reject(std::move(refusal));
}

}  // namespace

http::Route channel_admin_routes(ChannelAdmin admin, SessionCheck require_session) {
  return [admin = std::move(admin), require_session = std::move(require_session)](const Request& req) {
    return serve(admin, require_session, req);
  };
}

}  // namespace pelorin::admin
