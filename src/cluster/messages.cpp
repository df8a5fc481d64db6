#include "cluster/messages.hpp"

#include <cmath>

namespace pelorin::cluster {

namespace {

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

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

}  // namespace pelorin::cluster
