#pragma once
// The records the nodes of a cluster send each other on the admin port, under
// /api/cluster/internal/. Readers are strict (every field required, a repeated
// key refused, unknown keys skipped); the reply writers keep keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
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
