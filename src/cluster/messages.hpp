#pragma once
// The records the nodes of a cluster send each other on the admin port, under
// /api/cluster/internal/. Readers are strict (every field required, a repeated
// key refused, unknown keys skipped); the reply writers keep keys in byte order.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/cluster.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::cluster {

// A node's load report to the master.
struct ClusterHeartbeatIn {
  std::string node_id;
  std::string address;
  std::uint16_t port = 0;
  bool is_master = false;
  float load_cpu = 0.0f;
  float load_memory = 0.0f;
  float load_disk = 0.0f;
  std::uint32_t active_streams = 0;
  std::uint32_t active_clients = 0;
};

// A node's description of itself (the reply of node-info).
struct NodeInfoResponse {
  std::string node_id;
  std::string address;
  std::uint16_t port = 0;
  bool is_master = false;
  float load_cpu = 0.0f;
  float load_memory = 0.0f;
  std::uint32_t active_streams = 0;
  std::uint32_t active_clients = 0;
};

// The master's channel definitions.
struct ChannelsOut {
  std::string status;
  std::string sha256;
  std::string channels_json;
};

struct ChannelStatus {
  std::string name;
  bool is_running = false;
  std::optional<std::string> cluster_node;
  std::uint32_t viewers = 0;
};

struct ChannelsStatusResponse {
  std::vector<ChannelStatus> channels;
};

// One entry of the master's internal assignments reply, as the master writes it
// (created_at and updated_at in RFC 3339; home_node absent in older replies).
struct AssignmentIn {
  std::string stream_name;
  std::string primary_node;
  std::optional<std::string> home_node;
  std::string assignment_mode;
  std::vector<std::string> assigned_nodes;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// The master's internal assignments reply; a refusal carries only status and message.
struct AssignmentsReply {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::vector<AssignmentIn>> assignments;
};

// What any member reply may say about itself: an error reply's message.
struct ReplyMessage {
  std::optional<std::string> message;
};

// The master's channel list when its reply is one with status "ok", else why not
// (the reply's own message where it gives one).
std::expected<ChannelsOut, std::string> read_channels_reply(std::string_view body);

// The assignments of the master's internal assignments reply by channel (a channel
// listed twice keeps its last entry); the error names what is wrong (a reply whose
// status is not "ok" gives its message).
std::expected<std::map<std::string, db::StreamAssignment>, std::string> read_assignments_reply(std::string_view body);
// An assignment record as the master's replies write it (the status replies leave
// the home node out).
void write_assignment_object(runtime::json::Writer& w, const db::StreamAssignment& a, bool with_home_node);

// The master's status reply as this node passes it on: the same JSON with keys in
// byte order, or the failure reply naming why it is not JSON.
std::string relay_status_reply(std::string_view body);
// {"cluster_enabled":false,"error":"Failed to fetch master cluster status: <why>"}
std::string status_fetch_failure(std::string_view why);
// Free-form replies with keys in byte order; text that is not UTF-8 is replaced, never thrown on.
std::string dump_reply(const nlohmann::json& reply);

// The figures a node reports about itself, in the heartbeat and the node-info reply.
using NodeFigures = NodeInfoResponse;

// The node table entry of a node just heard from: active, last heartbeat now.
db::ClusterNode heard_node(const NodeFigures& figures, float load_disk = 0.0f);
// A heartbeat's figures (load_disk aside).
NodeFigures figures_of(const ClusterHeartbeatIn& heartbeat);

// Keys in field order, compact. A load figure that is not finite goes out as 0.0,
// since the master's reader refuses null.
std::string write_heartbeat(const NodeFigures& figures);

// The node-info reply, keys sorted, loads widened to double (null when not finite).
std::string node_info_reply(const NodeFigures& figures, runtime::SysTime now);

// {"channels_json":...,"sha256":...,"status":"ok","updated_at":...}
std::string channels_out_reply(const std::string& channels_json, const std::string& sha256, runtime::SysTime now);

// One entry of the channels-status reply as the answering node writes it.
struct ChannelStatusOut {
  std::optional<std::string> cluster_node;
  bool is_active = false;
  bool is_running = false;
  std::string name;
  std::string status;
  std::uint32_t viewers = 0;
};
std::string channels_status_reply(const std::vector<ChannelStatusOut>& channels, runtime::SysTime now);

// {"message": message, "status": "error"}
std::string error_status_reply(std::string_view message);
// {"node_id":..., "received_at":..., "status":"ok"}
std::string heartbeat_ok_reply(const std::string& node_id, runtime::SysTime now);

inline constexpr std::string_view kNotMaster = "not a cluster master";

}  // namespace pelorin::cluster

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::ClusterHeartbeatIn> {
  using R = pelorin::cluster::ClusterHeartbeatIn;
  static constexpr std::string_view name = "ClusterHeartbeatIn";
  static constexpr auto fields = std::make_tuple(
      field("node_id", &R::node_id), field("address", &R::address), field("port", &R::port),
      field("is_master", &R::is_master), field("load_cpu", &R::load_cpu), field("load_memory", &R::load_memory),
      field("load_disk", &R::load_disk), field("active_streams", &R::active_streams),
      field("active_clients", &R::active_clients));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::NodeInfoResponse> {
  using R = pelorin::cluster::NodeInfoResponse;
  static constexpr std::string_view name = "NodeInfoResponse";
  static constexpr auto fields = std::make_tuple(
      field("node_id", &R::node_id), field("address", &R::address), field("port", &R::port),
      field("is_master", &R::is_master), field("load_cpu", &R::load_cpu), field("load_memory", &R::load_memory),
      field("active_streams", &R::active_streams), field("active_clients", &R::active_clients));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::ChannelsOut> {
  using R = pelorin::cluster::ChannelsOut;
  static constexpr std::string_view name = "ChannelsOut";
  static constexpr auto fields = std::make_tuple(field("status", &R::status), field("sha256", &R::sha256),
                                                 field("channels_json", &R::channels_json));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::ChannelStatus> {
  using R = pelorin::cluster::ChannelStatus;
  static constexpr std::string_view name = "ChannelStatus";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("is_running", &R::is_running),
                      field("cluster_node", &R::cluster_node), field("viewers", &R::viewers));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::ChannelsStatusResponse> {
  using R = pelorin::cluster::ChannelsStatusResponse;
  static constexpr std::string_view name = "ChannelsStatusResponse";
  static constexpr auto fields = std::make_tuple(field("channels", &R::channels));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::AssignmentIn> {
  using R = pelorin::cluster::AssignmentIn;
  static constexpr std::string_view name = "AssignmentIn";
  static constexpr auto fields = std::make_tuple(
      field("stream_name", &R::stream_name), field("primary_node", &R::primary_node),
      field("home_node", &R::home_node), field("assignment_mode", &R::assignment_mode, [] { return std::string(); }),
      field("assigned_nodes", &R::assigned_nodes, [] { return std::vector<std::string>(); }),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::AssignmentsReply> {
  using R = pelorin::cluster::AssignmentsReply;
  static constexpr std::string_view name = "AssignmentsReply";
  static constexpr auto fields = std::make_tuple(field("status", &R::status), field("message", &R::message),
                                                 field("assignments", &R::assignments));
};

template <>
struct pelorin::runtime::json::Record<pelorin::cluster::ReplyMessage> {
  using R = pelorin::cluster::ReplyMessage;
  static constexpr std::string_view name = "ReplyMessage";
  static constexpr auto fields = std::make_tuple(field("message", &R::message));
};
