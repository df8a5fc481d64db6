#pragma once
// Cluster nodes as real servers, node i alone in the network namespace of host
// i, all on the first node's ports, node1 the master; hosts past the nodes are
// outsiders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/http_client.hpp"
#include "harness/net.hpp"
#include "harness/netns.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {

struct ClusterNodes {
  // `members`: how many nodes (the first hosts) every node's settings list.
  ClusterNodes(std::size_t hosts, std::size_t members) : net(hosts), members(members) {}

  TestNetwork net;
  std::size_t members;
  std::vector<std::unique_ptr<ServerProcess>> servers;

  static std::string node_id(std::size_t i) { return "node" + std::to_string(i + 1); }
  const ServerPorts& ports() const { return servers.front()->ports(); }
  std::string url(std::size_t host, std::uint16_t port, std::string_view path) const {
    return "http://" + net.address(host) + ":" + std::to_string(port) + std::string(path);
  }
  // Sent from inside `from`'s namespace, so its source is that host's address.
  HttpResponse send(std::size_t from, HttpRequest req) const {
    return run_in_netns(net.ns(from), [&] { return http_request(req); });
  }

  // The next node's server, not started.
  ServerProcess& add_server() {
    const std::size_t i = servers.size();
    auto server = std::make_unique<ServerProcess>(ServerOptions{.netns = net.ns(i), .name = node_id(i)});
    if (i > 0) server->set_ports(ports());
    servers.push_back(std::move(server));
    return *servers.back();
  }

  // Node i's settings as a member of the cluster in `mode`.
  nlohmann::json node_settings(std::size_t i, const std::string& mode) const {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t n = 0; n < members; ++n)
      list.push_back({{"id", node_id(n)}, {"address", net.address(n)}, {"cluster_enabled_slave", n != 0}});
    auto s = servers.at(i)->base_settings();
    s["address"] = net.address(i);
    s["cluster_enabled"] = true;
    s["cluster_enabled_master"] = i == 0;
    s["cluster_id"] = "c1";
    s["node_id"] = node_id(i);
    s["cluster_mode"] = mode;
    s["cluster_master_id"] = "node1";
    s["cluster_servers"] = list;
    s["load_report_interval"] = 1;
    return s;
  }

  // Starts `count` nodes of a load-balancing cluster without channels.
  void start_balanced(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& server = add_server();
      auto s = node_settings(i, "load_balancing");
      s["cluster_domain"] = "cluster.invalid";
      server.write_settings(s);
      server.write_channels(nlohmann::json::array());
      server.start();
    }
  }

  // Fails the test when node i has not opened `port` within 40 s.
  void expect_port(std::size_t i, std::uint16_t port) const {
    const std::string host = net.address(i);
    auto open = [&] { return run_in_netns(net.ns(i), [&] { return port_open(host, port); }); };
    ASSERT_TRUE(eventually(open, std::chrono::seconds(40))) << node_id(i) << " never opened port " << port;
  }

  // The administrator's session cookie on node `host`, asked from that host;
  // empty when refused.
  std::string login(std::size_t host) const {
    HttpRequest req;
    req.method = "POST";
    req.url = url(host, ports().admin, "/api/auth");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"username":"admin","password":"test-password"})";
    auto r = send(host, std::move(req));
    if (r.status != 200 || !r.header("set-cookie")) return {};
    auto set = *r.header("set-cookie");
    return set.substr(0, set.find(';'));
  }
};

}  // namespace pelorin::test
