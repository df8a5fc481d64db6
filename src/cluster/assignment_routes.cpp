// The administrator's changes to the stored assignments: pinning a channel to a
// node, removing its assignment, and the consistency check that also drops the
// rows of channels this node does not have.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cluster/assignment_cache.hpp"
#include "cluster/node_health.hpp"
#include "cluster/routes.hpp"
#include "db/cluster.hpp"

namespace pelorin::cluster {

namespace {

using admin::ApiContext;
using admin::Params;
using admin::json_reply;

std::string status_reply(std::string_view status, std::string_view message) {
  nlohmann::json reply{{"message", message}, {"status", status}};
  return dump_reply(reply);
}

// The member as a string; nullopt when the body is no object or the member is absent or not a string.
std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An unreadable body is rejected by the parser's own error. From there on each outcome is a 200
// reply whose status field says "success" or "error", so callers must read the body and not the
// HTTP code.
http::Task<http::Outcome> assign_route(ApiContext ctx, const http::Request& req) {
  // `req` is only a reference and is read here, before the first co_await; after that the
  // coroutine works on the parsed body.
  auto body = http::json_value_body(req);
  if (!body) co_return http::reject(std::move(body.error()));
  // manual_assign_stream tests this too. Testing it first gives the plain message, ahead of any
  // complaint about parameters and without the "Failed to assign stream" prefix.
  if (!ctx.settings()->cluster_enabled_master) co_return json_reply(200, status_reply("error", "Clustering is disabled"));
  // A member of the wrong type counts as missing: {"stream_name": 5} gets this reply as well.
  auto stream = string_member(*body, "stream_name");
  if (!stream) co_return json_reply(200, status_reply("error", "Missing stream_name parameter"));
  auto target = string_member(*body, "target_node");
  if (!target) co_return json_reply(200, status_reply("error", "Missing target_node parameter"));
  auto done = co_await manual_assign_stream(ctx, *stream, *target);
  if (!done)
    co_return json_reply(200, status_reply("error", fmt::format("Failed to assign stream: {}", done.error())));
  co_return json_reply(200, status_reply("success", fmt::format("Stream {} assigned to node {}", *stream, *target)));
}

http::Task<http::Outcome> unassign_route(ApiContext ctx, std::string stream) {
  // Answered here for the same reason as in assign_route: the test inside unassign_stream would
  // come back with the failure prefix.
  if (!ctx.settings()->cluster_enabled_master)
    co_return json_reply(200, status_reply("error", "Clustering is disabled"));
  auto done = co_await unassign_stream(ctx, stream);
  if (!done)
    co_return json_reply(200,
                         status_reply("error", fmt::format("Failed to remove stream assignment: {}", done.error())));
  co_return json_reply(200, status_reply("success", fmt::format("Stream {} assignment removed", stream)));
}

// check_node_health's false and its error alike mean unhealthy.
runtime::Task<bool> healthy(const ApiContext& ctx, const config::SettingsPtr& settings, const std::string& node) {
  auto health = co_await check_node_health(node, settings, ctx.state->http_clients->internal_client);
  // The order matters: on an error `health` holds no value to read.
  co_return health && *health;
}

}  // namespace

// Checks the target, then writes the table, the cache and the event in that order. A failed table
// write returns before the cache is touched, so the cache does not show an assignment that was
// never stored.
runtime::Task<std::expected<void, std::string>> manual_assign_stream(ApiContext ctx, std::string stream,
                                                                     std::string target) {
  const config::SettingsPtr s = ctx.settings();
  if (!s->cluster_enabled_master) co_return std::unexpected(std::string("Clustering is disabled"));
  if (!find_cluster_node(target, *s)) co_return std::unexpected(std::string("Target node not found"));

  const auto now = std::chrono::system_clock::now();
  // Home is set along with primary because plan_load_balancing goes by the stored home: with the
  // old home kept, the next run would move the channel back there. A cluster_node in the channel's
  // own configuration still takes precedence over this one.
  db::StreamAssignment a{.stream_name = stream,
                         .assigned_nodes = {target},
                         .primary_node = target,
                         .home_node = target,
                         .assignment_mode = s->cluster_mode,
                         .created_at = now,
                         .updated_at = now};
  auto stored = co_await db::upsert_stream_assignment(ctx.state->db->pool, a);
  if (!stored) co_return std::unexpected(fmt::format("{}", stored.error()));
  // store_assignment uses the pointer unchecked, so the test has to be here. The record may be
  // moved now, since the event below is built from `stream` and `target`.
  if (ctx.state->stream_assignments) co_await store_assignment(ctx.state->stream_assignments, std::move(a));

  nlohmann::json details{{"mode", s->cluster_mode}, {"node", target}, {"stream", stream}};
  auto logged = co_await db::log_cluster_event(ctx.state->db->pool, s->cluster_id, target, "manual_assign",
                                               fmt::format("Stream {} manually assigned to node {} via API", stream,
                                                           target),
                                               dump_reply(details));
  if (!logged) co_return std::unexpected(fmt::format("{}", logged.error()));
  spdlog::info("Stream {} manually assigned to node {}", stream, target);
  co_return std::expected<void, std::string>{};
}

// Table first, then cache, as in manual_assign_stream. With no record left, the next
// load-balancing run places the channel afresh, by its configured node or by hash.
runtime::Task<std::expected<void, std::string>> unassign_stream(ApiContext ctx, std::string stream) {
  const config::SettingsPtr s = ctx.settings();
  if (!s->cluster_enabled_master) co_return std::unexpected(std::string("Clustering is disabled"));
  auto removed = co_await db::remove_stream_assignment(ctx.state->db->pool, stream);
  if (!removed) co_return std::unexpected(fmt::format("{}", removed.error()));
  // The result is not used: a channel that had no cached entry is no error here.
  if (ctx.state->stream_assignments) co_await drop_assignment(ctx.state->stream_assignments, stream);
  nlohmann::json details{{"stream", stream}};
  // Filed under the cluster as a whole, not under one node.
  auto logged = co_await db::log_cluster_event(ctx.state->db->pool, s->cluster_id, s->cluster_id, "manual_unassign",
                                               fmt::format("Stream {} assignment removed via API", stream),
                                               dump_reply(details));
  if (!logged) co_return std::unexpected(fmt::format("{}", logged.error()));
  spdlog::info("Stream {} assignment removed", stream);
  co_return std::expected<void, std::string>{};
}

// Returns the problems as texts, and an empty list when there are none. An error is returned only
// when the table cannot be read.
runtime::Task<std::expected<std::vector<std::string>, std::string>> validate_stream_assignments(ApiContext ctx) {
  const config::SettingsPtr s = ctx.settings();
  // Unlike the two functions above, a disabled cluster is reported as an issue in a successful
  // result, not as an error.
  if (!s->cluster_enabled_master) co_return std::vector<std::string>{"Clustering is disabled"};
  auto assignments = co_await db::get_stream_assignments(ctx.state->db->pool);
  if (!assignments) co_return std::unexpected(fmt::format("{}", assignments.error()));

  std::vector<std::string> issues;
  for (const auto& a : *assignments) {
    // A row whose channel is not registered on this node is removed from the table. It becomes an
    // issue only when that removal fails; a successful one shows in the log alone.
    if (!ctx.state->streams->get(a.stream_name)) {
      spdlog::warn("Removing stale assignment for non-existent stream: {}", a.stream_name);
      auto removed = co_await db::remove_stream_assignment(ctx.state->db->pool, a.stream_name);
      if (!removed) {
        spdlog::warn("Failed to remove stale assignment for {}: {}", a.stream_name, removed.error());
        issues.push_back(
            fmt::format("Stream {} has assignment but doesn't exist locally (failed to auto-remove)", a.stream_name));
      }
      // The nodes of such a row are not probed, as its channel is not there to run.
      continue;
    }
    for (const auto& node : a.assigned_nodes)
      if (!co_await healthy(ctx, s, node))
        issues.push_back(fmt::format("Stream {} assigned to unhealthy node {}", a.stream_name, node));
    // The primary is checked apart from the list, so a channel assigned only to an unhealthy n1
    // adds two issues: one for the assigned node and one for the primary.
    if (!co_await healthy(ctx, s, a.primary_node))
      issues.push_back(fmt::format("Stream {} has unhealthy primary node {}", a.stream_name, a.primary_node));
  }

  if (issues.empty()) {
    spdlog::info("All stream assignments are valid");
  } else {
    spdlog::warn("Found {} stream assignment issues", issues.size());
    for (const auto& issue : issues) spdlog::warn("Assignment issue: {}", issue);
  }
  co_return issues;
}

http::Route cluster_assignment_routes(const ApiContext& ctx) {
  // Each handler keeps its own copy of ctx, because the parameter is a reference that the routes
  // may outlive. The path part is copied into a string for a similar reason: Params is gone once
  // the lambda returns, while the coroutine goes on.
  return http::first_of({
      admin::guarded_route(ctx, "POST", "/api/cluster/assign",
                           [ctx](const http::Request& req, Params) { return assign_route(ctx, req); }),
      admin::guarded_route(ctx, "DELETE", "/api/cluster/unassign/{}",
                           [ctx](const http::Request&, Params p) { return unassign_route(ctx, std::string(p[0])); }),
  });
}

}  // namespace pelorin::cluster
