/*
 * Converts node, channel and assignment records to and from the JSON that cluster nodes exchange.
 * The readers turn a reply body into a record or an error text. The fixed-shape replies are
 * written key by key, and the order of the calls is the order on the wire, so a new key has to be
 * put in at its sorted place. Free-form replies go through dump_reply instead. Nothing here keeps
 * state between calls.
 */
#include "cluster/messages.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelorin::cluster {

namespace {

// NaN and both infinities become 0; other values, negative ones included, pass unchanged.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

// Serves both a node's own entry and a report received by the master. The heartbeat time is read
// from the local clock, not taken from the sender, so clock differences between machines do not
// make a node look stale.
db::ClusterNode heard_node(const NodeFigures& f, float load_disk) {
  db::ClusterNode n;
  n.id = f.node_id;
  n.address = f.address;
  n.port = f.port;
  n.is_master = f.is_master;
  n.is_active = true;
  n.last_heartbeat = std::chrono::system_clock::now();
  n.load_cpu = f.load_cpu;
  n.load_memory = f.load_memory;
  n.load_disk = load_disk;
  n.active_streams = f.active_streams;
  n.active_clients = f.active_clients;
  return n;
}

// Designated initializers must follow the declaration order of NodeInfoResponse, so reordering its
// fields means reordering these.
NodeFigures figures_of(const ClusterHeartbeatIn& hb) {
  return NodeFigures{.node_id = hb.node_id,
                     .address = hb.address,
                     .port = hb.port,
                     .is_master = hb.is_master,
                     .load_cpu = hb.load_cpu,
                     .load_memory = hb.load_memory,
                     .active_streams = hb.active_streams,
                     .active_clients = hb.active_clients};
}

// The disk load goes out as a constant 0 because NodeFigures carries none, yet the field has to be
// present for the receiving reader.
std::string write_heartbeat(const NodeFigures& f) {
  ClusterHeartbeatIn hb{
      .node_id = f.node_id,
      .address = f.address,
      .port = f.port,
      .is_master = f.is_master,
      .load_cpu = finite_or_zero(f.load_cpu),
      .load_memory = finite_or_zero(f.load_memory),
      .load_disk = 0.0f,
      .active_streams = f.active_streams,
      .active_clients = f.active_clients,
  };
  return runtime::json::write_compact(hb);
}

std::string node_info_reply(const NodeFigures& f, runtime::SysTime now) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("active_clients");
  w.unsigned_integer(f.active_clients);
  w.key("active_streams");
  w.unsigned_integer(f.active_streams);
  w.key("address");
  w.string(f.address);
  w.key("is_master");
  w.boolean(f.is_master);
  w.key("load_cpu");
  // Widening keeps the float's exact value, which can show extra digits: 0.1f becomes about
  // 0.10000000149 as a double.
  w.floating(static_cast<double>(f.load_cpu));
  w.key("load_memory");
  w.floating(static_cast<double>(f.load_memory));
  w.key("node_id");
  w.string(f.node_id);
  w.key("port");
  w.unsigned_integer(f.port);
  w.key("timestamp");
  w.string(runtime::rfc3339(now));
  w.end_object();
  return w.take();
}

std::string channels_out_reply(const std::string& channels_json, const std::string& sha256, runtime::SysTime now) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("channels_json");
  // The definitions travel as one escaped string, not as nested JSON, matching the string field
  // that ChannelsOut reads them into.
  w.string(channels_json);
  w.key("sha256");
  w.string(sha256);
  w.key("status");
  w.string("ok");
  w.key("updated_at");
  w.string(runtime::rfc3339(now));
  w.end_object();
  return w.take();
}

std::string channels_status_reply(const std::vector<ChannelStatusOut>& channels, runtime::SysTime now) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("channels");
  w.begin_array();
  for (const auto& c : channels) {
    w.begin_object();
    w.key("cluster_node");
    // A channel without a node still gets the key, with null as its value.
    if (c.cluster_node) w.string(*c.cluster_node);
    else w.null();
    w.key("is_active");
    w.boolean(c.is_active);
    w.key("is_running");
    w.boolean(c.is_running);
    w.key("name");
    w.string(c.name);
    w.key("status");
    w.string(c.status);
    w.key("viewers");
    w.unsigned_integer(c.viewers);
    w.end_object();
  }
  w.end_array();
  w.key("timestamp");
  w.string(runtime::rfc3339(now));
  w.end_object();
  return w.take();
}

// The body may be parsed twice. An error reply has no sha256 or channels_json, so the strict read
// fails and the second, looser read looks only for a message. For example, {"message":"not a
// cluster master","status":"error"} returns "not a cluster master" as the error.
std::expected<ChannelsOut, std::string> read_channels_reply(std::string_view body) {
  auto out = runtime::json::read<ChannelsOut>(body);
  if (out && out->status == "ok") return std::move(*out);
  auto said = runtime::json::read<ReplyMessage>(body);
  if (said && said->message) return std::unexpected(std::move(*said->message));
  return std::unexpected(std::string("the reply is not a channel list"));
}

std::expected<std::map<std::string, db::StreamAssignment>, std::string> read_assignments_reply(std::string_view body) {
  auto reply = runtime::json::read<AssignmentsReply>(body);
  if (!reply) return std::unexpected(fmt::format("the reply is not an assignments reply: {}", reply.error()));
  // Checked before the list, since a refusal carries no assignments and its own message would
  // otherwise be lost behind the missing-list error.
  if (reply->status != "ok") return std::unexpected(reply->message.value_or("the reply's status is not \"ok\""));
  if (!reply->assignments) return std::unexpected(std::string("the reply has no assignment list"));
  std::map<std::string, db::StreamAssignment> out;
  for (auto& item : *reply->assignments) {
    db::StreamAssignment a;
    a.stream_name = item.stream_name;
    // Must come before the next line moves primary_node away. An entry with primary "b" and no
    // home node gets "b" as its home.
    a.home_node = item.home_node.value_or(item.primary_node);
    a.primary_node = std::move(item.primary_node);
    a.assignment_mode = std::move(item.assignment_mode);
    a.assigned_nodes = std::move(item.assigned_nodes);
    // A missing or unreadable time becomes the clock's epoch, so one bad timestamp does not reject
    // the whole reply.
    const auto parse_time = [](const std::optional<std::string>& text) {
      auto t = text ? runtime::parse_rfc3339(*text) : std::nullopt;
      return t.value_or(std::chrono::system_clock::time_point{});
    };
    a.created_at = parse_time(item.created_at);
    a.updated_at = parse_time(item.updated_at);
    // The name is moved into the map key here, which is why a.stream_name was copied above and not
    // moved.
    out.insert_or_assign(std::move(item.stream_name), std::move(a));
  }
  return out;
}

std::string status_fetch_failure(std::string_view why) {
  // nlohmann turns a braced list of pairs that each start with a string into an object.
  nlohmann::json reply{{"cluster_enabled", false},
                       {"error", fmt::format("Failed to fetch master cluster status: {}", why)}};
  return dump_reply(reply);
}

// Parsing and dumping again is what sorts the keys, since nlohmann::json keeps its objects in an
// ordered map by default. A body that does not parse yields the failure reply with the parser's
// own message, so the caller gets JSON either way.
std::string relay_status_reply(std::string_view body) {
  try {
    return dump_reply(nlohmann::json::parse(body));
  } catch (const nlohmann::json::exception& e) {
    return status_fetch_failure(e.what());
  }
}

std::string dump_reply(const nlohmann::json& reply) {
  return runtime::json::write_compact(reply);
}

std::string error_status_reply(std::string_view message) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("message");
  w.string(message);
  w.key("status");
  w.string("error");
  w.end_object();
  return w.take();
}

std::string heartbeat_ok_reply(const std::string& node_id, runtime::SysTime now) {
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("node_id");
  w.string(node_id);
  w.key("received_at");
  w.string(runtime::rfc3339(now));
  w.key("status");
  w.string("ok");
  w.end_object();
  return w.take();
}

// Writes into the caller's writer, so the object can sit inside a larger reply. The names go
// through string_lossy, unlike in the other writers here.
void write_assignment_object(runtime::json::Writer& w, const db::StreamAssignment& a, bool with_home_node) {
  w.begin_object();
  w.key("assigned_nodes");
  w.begin_array();
  for (const auto& node : a.assigned_nodes) w.string_lossy(node);
  w.end_array();
  w.key("assignment_mode");
  w.string_lossy(a.assignment_mode);
  w.key("created_at");
  w.string(runtime::rfc3339_z(a.created_at));
  // Placed between created_at and primary_node to keep the keys sorted. A reader that finds no
  // home_node falls back to the primary, as read_assignments_reply does.
  if (with_home_node) {
    w.key("home_node");
    w.string_lossy(a.home_node);
  }
  w.key("primary_node");
  w.string_lossy(a.primary_node);
  w.key("stream_name");
  w.string_lossy(a.stream_name);
  w.key("updated_at");
  w.string(runtime::rfc3339_z(a.updated_at));
  w.end_object();
}

}  // namespace pelorin::cluster
