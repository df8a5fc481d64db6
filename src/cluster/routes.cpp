/*
 * Answers the calls that cluster nodes make on each other, plus the administrator's health and log
 * requests. Each internal handler defined here takes one settings snapshot and turns away callers
 * that are not cluster peers before doing anything else, while the administrator routes rely on
 * the guard they are registered with. Later failures, such as a database error or a node that is
 * not the master, are mostly sent as JSON with status 200, so a caller has to look at the content
 * and not just the status. Refusals share one rate-limited log line.
 */
#include "cluster/routes.hpp"

#include <atomic>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/digest.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/messages.hpp"
#include "cluster/node_address.hpp"
#include "cluster/node_health.hpp"
#include "cluster/node_load.hpp"
#include "db/cluster.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time_text.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::cluster {

namespace {

using admin::ApiContext;
using admin::Params;
using admin::json_reply;

// ---- internal routes

http::Task<http::Outcome> heartbeat_route(ApiContext ctx, const http::Request& req) {
  config::SettingsPtr settings = ctx.settings();
  if (!from_cluster_peer(*settings, req)) co_return http::reject(access_denied());
  // The size is tested before parsing, so a body above 16384 bytes is refused without being
  // decoded.
  if (auto refused = http::require_body_within(req, kHeartbeatBodyLimit)) co_return http::reject(std::move(*refused));
  auto heartbeat = http::json_body<ClusterHeartbeatIn>(req);
  if (!heartbeat) {
    // reason points into heartbeat.error(), so it has to be logged before the rejection is moved
    // out.
    if (const auto* reason = heartbeat.error().find(http::RejectionKind::json_body))
      spdlog::debug("request json body error: {}", reason->message);
    co_return http::reject(std::move(heartbeat.error()));
  }
  // A node reports only for itself.
  if (!is_node_at(*settings, heartbeat->node_id, req.peer->ip)) {
    log_refusal(req, fmt::format("the heartbeat names node {}, which is not at that address", heartbeat->node_id));
    co_return http::reject(access_denied());
  }
  std::string reply = co_await cluster_heartbeat_handler(std::move(*heartbeat), settings, ctx.state->db->pool);
  co_return json_reply(200, std::move(reply));
}

// channels.json as stored. A missing file, or one that cannot be read (or is not
// UTF-8), is an error, never an empty list a node would apply by removing every
// channel it has.
runtime::Task<std::expected<std::string, std::string>> read_channels_text(config::ChannelsFile* file) {
  // The path is copied so that the job, which captures it by value, refers to nothing in this
  // coroutine while it runs on another thread.
  std::filesystem::path path = file->path();
  // Held across the blocking read, so code that writes the file under the same lock cannot change
  // it halfway through. It is released as soon as the text is in memory.
  auto guard = co_await file->lock().lock();
  auto job = [path] { return config::channels_io::read_if_exists(path); };
  auto read = co_await runtime::spawn_blocking(std::move(job));
  guard.unlock();
  // The result has two layers: an error means that reading failed, an empty optional that the file
  // does not exist. Both become errors here, with different texts.
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read)
    co_return std::unexpected(fmt::format("{} does not exist on the master; the nodes keep their channels",
                                          runtime::to_valid_utf8(path.string())));
  co_return std::move(**read);
}

// Sends the stored channel list to a peer. A node that is not an enabled master, or that cannot
// read the list, replies with an error status document in place of channels.
http::Task<http::Outcome> channels_route(ApiContext ctx, const http::Request& req) {
  config::SettingsPtr settings = ctx.settings();
  if (!from_cluster_peer(*settings, req)) co_return http::reject(access_denied());
  if (!settings->cluster_enabled || !settings->cluster_enabled_master)
    co_return json_reply(200, error_status_reply(kNotMaster));
  auto text = co_await read_channels_text(ctx.channels);
  if (!text) {
    spdlog::warn("Cannot serve channels.json to cluster nodes: {}", text.error());
    co_return json_reply(200, error_status_reply(text.error()));
  }
  // Computed from the very text that is sent. Reading the file again for it could pair the digest
  // with different contents.
  const std::string digest = sha256_hex(*text);
  db::try_log_system(*ctx.state->db, "DEBUG", fmt::format("Served channels.json to cluster slaves (sha256={})", digest));
  co_return json_reply(200, channels_out_reply(*text, digest, std::chrono::system_clock::now()));
}

// Answers on any node, master or not; the master setting is passed on into the figures and does
// not gate the reply.
http::Task<http::Outcome> node_info_route(ApiContext ctx, const http::Request& req) {
  config::SettingsPtr settings = ctx.settings();
  if (!from_cluster_peer(*settings, req)) co_return http::reject(access_denied());
  NodeFigures figures = co_await current_figures(ctx.state, settings->node_id, settings->address,
                                                 settings->admin_port, settings->cluster_enabled_master);
  co_return json_reply(200, node_info_reply(figures, std::chrono::system_clock::now()));
}

// Works on a snapshot of the map and skips names without a handle. is_active is what the
// configuration asks for and is_running what the handle reports now, so a channel can show true
// for one and false for the other.
std::vector<ChannelStatusOut> channel_statuses(const server::StreamMap& streams) {
  std::vector<ChannelStatusOut> out;
  for (const auto& [name, handle] : streams.snapshot()) {
    if (!handle) continue;
    // Taken once, so cluster_node, is_active and status all come from the same configuration.
    const config::StreamConfig config = handle->config();
    ChannelStatusOut c;
    c.cluster_node = config.cluster_node;
    c.is_active = config.is_active;
    c.is_running = !handle->stopped();
    c.name = name;
    c.status = config.status;
    c.viewers = handle->stream_stats_rx.borrow().viewers;
    out.push_back(std::move(c));
  }
  return out;
}

// Reports the channels registered on this node only, whichever node they are assigned to.
http::Task<http::Outcome> channels_status_route(ApiContext ctx, const http::Request& req) {
  config::SettingsPtr settings = ctx.settings();
  if (!from_cluster_peer(*settings, req)) co_return http::reject(access_denied());
  auto channels = channel_statuses(*ctx.state->streams);
  co_return json_reply(200, channels_status_reply(channels, std::chrono::system_clock::now()));
}

// Keys are written by hand in alphabetical order, the order nlohmann::json gives the replies built
// with it; a new key belongs at its sorted place. cluster_enabled is a constant because the caller
// has already answered for a node that is not an enabled master.
std::string internal_status_reply(const config::Settings& s, std::size_t assignments,
                                  const std::vector<db::ClusterNode>& nodes) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("active_nodes");
  // Counts the same list that is written as node_list, so the two agree.
  w.unsigned_integer(nodes.size());
  w.key("cluster_enabled");
  w.boolean(true);
  w.key("cluster_id");
  w.string(s.cluster_id);
  w.key("cluster_mode");
  w.string(s.cluster_mode);
  w.key("current_node");
  w.string(s.node_id);
  w.key("node_list");
  w.begin_array();
  for (const auto& n : nodes) write_node_object(w, n);
  w.end_array();
  w.key("total_assignments");
  w.unsigned_integer(assignments);
  w.key("updated_at");
  w.string(runtime::rfc3339(std::chrono::system_clock::now()));
  w.end_object();
  return w.take();
}

http::Task<http::Outcome> internal_status_route(ApiContext ctx, const http::Request& req) {
  config::SettingsPtr settings = ctx.settings();
  if (!from_cluster_peer(*settings, req)) co_return http::reject(access_denied());
  if (!settings->cluster_enabled || !settings->cluster_enabled_master)
    co_return json_reply(200, R"({"cluster_enabled":false,"message":"not a cluster master"})");
  const db::Pool pool = ctx.state->db->pool;
  auto assignments = co_await db::get_stream_assignments(pool);
  auto nodes = co_await db::get_active_cluster_nodes(pool);
  // Points at the first error, the assignments' one if both queries failed. Null means that both
  // results hold values, which the dereferences in the last line depend on.
  const db::DbError* failed = !assignments ? &assignments.error() : !nodes ? &nodes.error() : nullptr;
  if (failed) {
    nlohmann::json reply{{"cluster_enabled", true}, {"error", fmt::format("db error: {}", *failed)}};
    co_return json_reply(200, dump_reply(reply));
  }
  co_return json_reply(200, internal_status_reply(*settings, assignments->size(), *nodes));
}

// ---- administrator routes

http::Task<http::Outcome> node_health_route(ApiContext ctx, std::string node) {
  config::SettingsPtr settings = ctx.settings();
  if (!settings->cluster_enabled)
    co_return json_reply(200, R"({"healthy":false,"message":"Clustering is disabled"})");
  auto health = co_await check_node_health(node, settings, ctx.state->http_clients->internal_client);
  // The time is taken after the check has finished, so it includes any wait for the other node.
  nlohmann::json reply{{"checked_at", runtime::rfc3339(std::chrono::system_clock::now())}, {"node_id", node}};
  // A check that completes with a negative answer gives healthy false alone; a check that could
  // not be completed gives healthy false plus an error text.
  if (health) {
    reply["healthy"] = *health;
  } else {
    reply["healthy"] = false;
    reply["error"] = fmt::format("Health check failed: {}", health.error());
  }
  co_return json_reply(200, dump_reply(reply));
}

// A whole number in the signed 64-bit range; 24 for anything else.
std::int64_t requested_hours(const nlohmann::json& body) {
  constexpr std::int64_t fallback = 24;
  if (!body.is_object()) return fallback;
  auto it = body.find("hours");
  if (it == body.end()) return fallback;
  // is_number_integer is also true for unsigned values, and the parser stores non-negative numbers
  // as unsigned, so this branch takes the negative ones: -5 is returned as -5.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // Guards the cast to signed. 48 is returned as it is, while 9223372036854775808, one above the
    // signed maximum, falls through to 24, as do 1.5 and "48".
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return fallback;
}

// hours is echoed so that the caller sees the span really used, including the fallback of 24.
std::string cluster_logs_reply(const std::string& cluster_id, std::int64_t hours,
                               const std::vector<db::ClusterLogEntry>& logs) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("cluster_id");
  w.string(cluster_id);
  w.key("hours");
  w.integer(hours);
  w.key("logs");
  w.begin_array();
  for (const auto& e : logs) {
    w.begin_object();
    w.key("cluster_id");
    w.string_lossy(e.cluster_id);
    w.key("details");
    // details is JSON already, so its serialized text is inserted raw; written as a string it
    // would arrive quoted and escaped.
    w.raw(dump_reply(e.details));
    w.key("event_type");
    w.string_lossy(e.event_type);
    w.key("message");
    w.string_lossy(e.message);
    w.key("node_id");
    w.string_lossy(e.node_id);
    w.key("timestamp");
    w.string_lossy(e.timestamp);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// The body is parsed before the settings are looked at, so malformed JSON is rejected on any node.
// Valid JSON without a usable hours value is accepted.
http::Task<http::Outcome> cluster_logs_route(ApiContext ctx, const http::Request& req) {
  auto body = http::json_value_body(req);
  if (!body) co_return http::reject(std::move(body.error()));
  config::SettingsPtr settings = ctx.settings();
  if (!settings->cluster_enabled_master) co_return json_reply(200, R"({"logs":[],"message":"Clustering is disabled"})");
  const std::int64_t hours = requested_hours(*body);
  auto logs = co_await db::get_cluster_logs(ctx.state->db->pool, settings->cluster_id, hours);
  if (!logs) {
    nlohmann::json reply{{"error", fmt::format("Failed to get cluster logs: {}", logs.error())}};
    co_return json_reply(200, dump_reply(reply));
  }
  co_return json_reply(200, cluster_logs_reply(settings->cluster_id, hours, *logs));
}

}  // namespace

// The peer check and the heartbeat's identity check refuse with the same text, so a caller cannot
// tell which one failed; the reason goes to the log only.
http::Rejection access_denied() { return http::Rejection::custom("Access denied: IP not allowed"); }

// May be called from several threads at once. The two counters are atomics that guard no other
// data, so relaxed ordering is enough.
void log_refusal(const http::Request& req, std::string_view why) {
  // A flood of refusals is summed up: one line a second at most, with the number left out.
  static std::atomic<std::int64_t> last_line_ms{0};
  static std::atomic<std::uint64_t> unlogged{0};
  const std::int64_t now = runtime::unix_millis(std::chrono::system_clock::now());
  std::int64_t last = last_line_ms.load(std::memory_order_relaxed);
  // The exchange is tried only when a second has passed, and of several threads arriving together
  // one wins; the others are counted. With the last line at 10000 ms, a refusal at 10400 is
  // counted and one at 11000 is logged.
  if (now - last < 1000 || !last_line_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reads and clears in one step, so a refusal counted at the same moment shows up in this line's
  // number or a later one.
  const std::uint64_t skipped = unlogged.exchange(0, std::memory_order_relaxed);
  const std::string from = req.peer ? normalized(req.peer->ip).to_string() : std::string("an unknown address");
  spdlog::warn("Refused cluster request {} {} from {}: {}{}", req.method, runtime::to_valid_utf8(req.path), from,
               why, skipped ? fmt::format(" ({} more refusals not logged)", skipped) : std::string());
}

// A request without a known peer address is refused too. The refusal is logged here, so callers
// only have to return access_denied().
bool from_cluster_peer(const config::Settings& settings, const http::Request& req) {
  if (req.peer && is_cluster_peer(settings, req.peer->ip)) return true;
  log_refusal(req, "not a cluster member");
  return false;
}

// Writes one complete object, so the writer must stand where a value may follow: inside an array
// or after a key.
void write_node_object(runtime::json::Writer& w, const db::ClusterNode& n) {
  w.begin_object();
  w.key("active_clients");
  w.unsigned_integer(n.active_clients);
  w.key("active_streams");
  w.unsigned_integer(n.active_streams);
  w.key("address");
  w.string_lossy(n.address);
  w.key("id");
  w.string_lossy(n.id);
  w.key("is_active");
  w.boolean(n.is_active);
  w.key("is_master");
  w.boolean(n.is_master);
  w.key("last_heartbeat");
  w.string(runtime::rfc3339_z(n.last_heartbeat));
  w.key("load_cpu");
  w.floating(static_cast<double>(n.load_cpu));
  w.key("load_memory");
  w.floating(static_cast<double>(n.load_memory));
  w.key("port");
  w.unsigned_integer(n.port);
  w.end_object();
}

// The handlers capture ctx by value because the routes outlive this call. The node name is copied
// into the coroutine's own parameter, which lasts across its suspensions; req is only referenced,
// so the request must outlive the task.
http::Route cluster_admin_routes(const ApiContext& ctx) {
  return http::first_of({
      admin::guarded_route(ctx, "GET", "/api/cluster/health/{}",
                           [ctx](const http::Request&, Params p) { return node_health_route(ctx, std::string(p[0])); }),
      admin::guarded_route(ctx, "POST", "/api/cluster/logs",
                           [ctx](const http::Request& req, Params) { return cluster_logs_route(ctx, req); }),
  });
}

// These are registered without the session guard, so the peer check inside each handler is what
// restricts them. A handler added here has to call from_cluster_peer before it does anything else.
http::Route cluster_internal_routes(const ApiContext& ctx) {
  return http::first_of({
      admin::route("POST", "/api/cluster/internal/heartbeat",
                   [ctx](const http::Request& req, Params) { return heartbeat_route(ctx, req); }),
      admin::route("GET", "/api/cluster/internal/channels",
                   [ctx](const http::Request& req, Params) { return channels_route(ctx, req); }),
      admin::route("GET", "/api/cluster/internal/node-info",
                   [ctx](const http::Request& req, Params) { return node_info_route(ctx, req); }),
      admin::route("GET", "/api/cluster/internal/channels-status",
                   [ctx](const http::Request& req, Params) { return channels_status_route(ctx, req); }),
      admin::route("GET", "/api/cluster/internal/status",
                   [ctx](const http::Request& req, Params) { return internal_status_route(ctx, req); }),
      cluster_internal_assignments_route(ctx),
  });
}

}  // namespace pelorin::cluster
