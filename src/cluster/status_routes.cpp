// The cluster's reporting routes: the administrator's status document, the stored
// assignments and their validation, this node's description, and the master's
// assignment list for the nodes.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/messages.hpp"
#include "cluster/node_address.hpp"
#include "cluster/node_health.hpp"
#include "cluster/routes.hpp"
#include "cluster/selection.hpp"
#include "db/cluster.hpp"
#include "http/client.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;
using admin::ApiContext;
using admin::Params;
using admin::json_reply;

// A status document is small; a master's reply far beyond this is not one.
constexpr std::size_t kStatusReplyCap = 16 << 20;

// Takes in the space and the ASCII run from tab to carriage return, whatever the locale. Bytes
// from 0x80 up never match, so trimming cannot cut into a UTF-8 sequence.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True for an empty string as well, so an unset setting and one holding only spaces count the same
// in status_master_host.
bool is_blank(std::string_view s) { return std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_space(c); }); }

// The result points into the caller's text, which must outlive it. A blank text comes out empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The master as the status fetch finds it: its cluster_servers entry, else the
// domain alone (no master id), else "{master id}.{domain}".
std::optional<std::string> status_master_host(const config::Settings& s) {
  // A matching entry wins even when the domain is blank. Ids are compared exactly, without
  // trimming, and the first match is taken.
  for (const auto& server : s.cluster_servers)
    if (server.id == s.cluster_master_id) return server.address;
  if (is_blank(s.cluster_domain)) return std::nullopt;
  if (is_blank(s.cluster_master_id)) return s.cluster_domain;
  // Both parts are trimmed here: id " m1 " and domain "example.org " give "m1.example.org".
  return fmt::format("{}.{}", trimmed(s.cluster_master_id), trimmed(s.cluster_domain));
}

// Builds the document the master answers with. Keys are written by hand in alphabetical order, so
// each mode-dependent block stands at its sorted place and not at the end; a new key belongs at
// its own sorted place too. Both counts come from the same vectors as the arrays, so they agree
// with them.
std::string master_status_document(const config::Settings& s, const std::vector<db::StreamAssignment>& assignments,
                                   const std::vector<db::ClusterNode>& nodes) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("active_nodes");
  w.unsigned_integer(nodes.size());
  w.key("cluster_enabled");
  w.boolean(s.cluster_enabled_master);
  w.key("cluster_id");
  w.string_lossy(s.cluster_id);
  w.key("cluster_mode");
  w.string_lossy(s.cluster_mode);
  w.key("current_node");
  w.string_lossy(s.node_id);
  if (s.cluster_mode == "load_balancing") {
    // Counts primaries only: assignments with primaries a, b, a give {"a":2,"b":1}. The map sorts
    // the nodes, which keeps the output order stable. A node that is primary for no stream has no
    // entry, rather than a zero.
    std::map<std::string, std::uint64_t> per_node;
    for (const auto& a : assignments) ++per_node[a.primary_node];
    w.key("load_balancing_stats");
    w.begin_object();
    w.key("streams_per_node");
    w.begin_object();
    for (const auto& [node, count] : per_node) {
      w.key_lossy(node);
      w.unsigned_integer(count);
    }
    w.end_object();
    w.end_object();
  }
  w.key("node_list");
  w.begin_array();
  for (const auto& n : nodes) write_node_object(w, n);
  w.end_array();
  if (s.cluster_mode == "replication") {
    // Sums the assigned nodes of all streams: lists of 2 and 3 nodes give a total of 5 and an
    // average of 2.5.
    std::uint64_t replicas = 0;
    for (const auto& a : assignments) replicas += a.assigned_nodes.size();
    w.key("replication_stats");
    w.begin_object();
    w.key("avg_replicas_per_stream");
    // Without assignments the average is set to 0.0, since 0/0 would be NaN, which JSON cannot
    // express.
    w.floating(assignments.empty() ? 0.0 : static_cast<double>(replicas) / static_cast<double>(assignments.size()));
    w.key("total_replicas");
    w.unsigned_integer(replicas);
    w.end_object();
  }
  w.key("stream_assignments");
  w.begin_array();
  for (const auto& a : assignments) write_assignment_object(w, a, false);
  w.end_array();
  w.key("total_assignments");
  w.unsigned_integer(assignments.size());
  w.end_object();
  return w.take();
}

std::string fetch_failure(std::string_view why) { return status_fetch_failure(why); }

// The path of a node that is not the master: find the host, ask it for its status, and turn the
// outcome into a body text. Failures are texts too, so the caller has no error case to handle.
// Both references must stay valid until the task ends; cluster_status_handler sees to that by
// awaiting it with its settings snapshot still in its frame.
runtime::Task<std::string> relay_master_status(const ApiContext& ctx, const config::Settings& s) {
  auto host = status_master_host(s);
  if (!host) co_return fetch_failure("Master address not configured");
  auto request = http::ClientRequest::get("");
  request.with_timeout(3s);
  request.max_body_size = kStatusReplyCap;
  // The port is this node's own admin_port; the settings read here hold no separate port for the
  // master.
  auto reply = co_await member_request(ctx.state->http_clients->internal_client, std::move(request), *host,
                                       s.admin_port, "/api/cluster/internal/status");
  if (!reply) co_return fetch_failure(reply.error().message);
  co_return relay_status_reply(reply->body);
}

// ---- GET /api/cluster/assignments

runtime::Task<std::string> cluster_assignments_handler(ApiContext ctx) {
  const config::SettingsPtr first = ctx.settings();
  if (!first->cluster_enabled_master) co_return R"({"assignments":[],"message":"Clustering is disabled"})";
  std::vector<db::StreamAssignment> list;
  // Asks a second snapshot of the settings. If the master role was switched off since the first,
  // the database is not read and the reply has an empty list and total 0, with the mode still
  // taken from the first snapshot.
  if (ctx.settings()->cluster_enabled_master) {
    auto read = co_await db::get_stream_assignments(ctx.state->db->pool);
    if (!read) {
      nlohmann::json reply{{"error", fmt::format("Failed to get stream assignments: {}", read.error())}};
      co_return dump_reply(reply);
    }
    list = std::move(*read);
  }
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("assignments");
  w.begin_array();
  for (const auto& a : list) write_assignment_object(w, a, false);
  w.end_array();
  w.key("cluster_mode");
  w.string_lossy(first->cluster_mode);
  w.key("total");
  w.unsigned_integer(list.size());
  w.end_object();
  co_return w.take();
}

// ---- GET /api/cluster/validate

runtime::Task<std::string> validate_assignments_handler(ApiContext ctx) {
  if (!ctx.settings()->cluster_enabled_master) co_return R"({"issues":[],"message":"Clustering is disabled"})";
  // An error here means the check could not be carried out. Problems it finds are ordinary
  // results, listed under "issues"; an empty list with total 0 means it found none.
  auto issues = co_await validate_stream_assignments(ctx);
  if (!issues) {
    nlohmann::json reply{{"error", fmt::format("Failed to validate assignments: {}", issues.error())}};
    co_return dump_reply(reply);
  }
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("issues");
  w.begin_array();
  for (const auto& issue : *issues) w.string_lossy(issue);
  w.end_array();
  w.key("total_issues");
  w.unsigned_integer(issues->size());
  w.key("validated_at");
  // Taken after the check has finished, so it marks the end of the validation.
  w.string(runtime::rfc3339(std::chrono::system_clock::now()));
  w.end_object();
  co_return w.take();
}

// ---- GET /api/cluster/info

std::string node_info(const ApiContext& ctx) {
  const config::SettingsPtr s = ctx.settings();
  // Depends on cluster_enabled, not on the master flag as the assignments and validate replies do,
  // so ordinary nodes describe themselves too; is_master tells them apart.
  if (!s->cluster_enabled) return R"({"cluster_enabled":false})";
  const std::vector<std::string> active = active_stream_names(*ctx.state->streams);
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("active_streams");
  w.begin_array();
  for (const auto& name : active) w.string_lossy(name);
  w.end_array();
  w.key("address");
  w.string_lossy(s->address);
  w.key("id");
  w.string_lossy(s->node_id);
  // Constant, because a node able to answer is running. For the same reason last_seen is simply
  // the time of this reply.
  w.key("is_active");
  w.boolean(true);
  w.key("is_master");
  w.boolean(s->cluster_enabled_master);
  w.key("last_seen");
  w.string(runtime::rfc3339_z(std::chrono::system_clock::now()));
  w.key("port");
  w.unsigned_integer(s->admin_port);
  w.end_object();
  return w.take();
}

http::Task<http::Outcome> node_info_route(ApiContext ctx) { co_return json_reply(200, node_info(ctx)); }

// Owns the body task while awaiting it. The HTTP status is 200 whatever the body says, so a client
// must look for an "error" key to notice a failed handler.
http::Task<http::Outcome> reply_with(runtime::Task<std::string> body) {
  co_return json_reply(200, co_await std::move(body));
}

// ---- GET /api/cluster/internal/assignments

runtime::Task<http::Outcome> internal_assignments_route(ApiContext ctx, const http::Request& req) {
  const config::SettingsPtr s = ctx.settings();
  // The peer check comes before the role check, so a caller outside the cluster is rejected
  // without learning whether this node is the master. Past this check, refusals and database
  // errors are bodies under HTTP 200.
  if (!from_cluster_peer(*s, req)) co_return http::reject(access_denied());
  if (!s->cluster_enabled || !s->cluster_enabled_master) co_return json_reply(200, error_status_reply(kNotMaster));
  auto read = co_await db::get_stream_assignments(ctx.state->db->pool);
  if (!read) co_return json_reply(200, error_status_reply(fmt::format("db error: {}", read.error())));
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("assignments");
  w.begin_array();
  for (const auto& a : *read) write_assignment_object(w, a, true);
  w.end_array();
  w.key("cluster_id");
  w.string_lossy(s->cluster_id);
  w.key("mode");
  w.string_lossy(s->cluster_mode);
  w.key("status");
  w.string("ok");
  w.key("updated_at");
  // The time of this reply, not of the last change to the assignments.
  w.string(runtime::rfc3339(std::chrono::system_clock::now()));
  w.end_object();
  co_return json_reply(200, w.take());
}

}  // namespace

// Picks one of three answers: a fixed text when clustering is off, the master's own reply when
// this node is not the master, or a document built from the database. The enabled flag is tested
// first, so a master flag left on has no effect while clustering is off.
runtime::Task<std::string> cluster_status_handler(ApiContext ctx) {
  const config::SettingsPtr s = ctx.settings();
  if (!s->cluster_enabled) co_return R"({"cluster_enabled":false,"message":"Clustering is disabled"})";
  if (!s->cluster_enabled_master) co_return co_await relay_master_status(ctx, *s);
  const db::Pool pool = ctx.state->db->pool;
  auto assignments = co_await db::get_stream_assignments(pool);
  if (!assignments) {
    nlohmann::json reply{{"cluster_enabled", true},
                         {"error", fmt::format("Failed to get cluster status: {}", assignments.error())}};
    co_return dump_reply(reply);
  }
  // A second, separate query: the nodes may have changed since the assignments were read, so the
  // two lists need not match exactly. If either query fails, the reply is an error alone, with no
  // partial document.
  auto nodes = co_await db::get_active_cluster_nodes(pool);
  if (!nodes) {
    nlohmann::json reply{{"cluster_enabled", true},
                         {"error", fmt::format("Failed to get cluster status: {}", nodes.error())}};
    co_return dump_reply(reply);
  }
  co_return master_status_document(*s, *assignments, *nodes);
}

// Each handler captures its own copy of ctx, because the routes live on after the reference passed
// in here. The info route is registered with plain route(), the other three with guarded_route().
http::Route cluster_status_routes(const ApiContext& ctx) {
  return http::first_of({
      admin::guarded_route(ctx, "GET", "/api/cluster/status",
                           [ctx](const http::Request&, Params) { return reply_with(cluster_status_handler(ctx)); }),
      admin::guarded_route(ctx, "GET", "/api/cluster/assignments",
                           [ctx](const http::Request&, Params) { return reply_with(cluster_assignments_handler(ctx)); }),
      admin::guarded_route(ctx, "GET", "/api/cluster/validate",
                           [ctx](const http::Request&, Params) { return reply_with(validate_assignments_handler(ctx)); }),
      admin::route("GET", "/api/cluster/info", [ctx](const http::Request&, Params) { return node_info_route(ctx); }),
  });
}

// Uses plain route() because the caller is checked inside the handler by from_cluster_peer, which
// is why the request is passed on here.
http::Route cluster_internal_assignments_route(const ApiContext& ctx) {
  return admin::route("GET", "/api/cluster/internal/assignments",
                      [ctx](const http::Request& req, Params) { return internal_assignments_route(ctx, req); });
}

}  // namespace pelorin::cluster
