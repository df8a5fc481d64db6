// Three real servers, each in its own network namespace: where the always-running
// channels run in load-balancing and replication mode, failover of a killed node's
// channels and their return, and the nodes taking over the master's channels.json.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/assignment.hpp"
#include "cluster_nodes.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNodes = 3;

struct Trio : ClusterNodes {
  Trio() : ClusterNodes(kNodes, kNodes) {}

  std::uint16_t admin_port() const { return ports().admin; }
  std::string url(std::size_t host, std::string_view path) const { return ClusterNodes::url(host, admin_port(), path); }

  void write_settings(std::size_t i, const std::string& mode) const {
    auto s = node_settings(i, mode);
    s["cluster_channels_sync_interval"] = 5;
    servers[i]->write_settings(s);
  }

  void start(const nlohmann::json& master_channels) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      add_server();
      write_settings(i, "load_balancing");
      servers[i]->write_channels(i == 0 ? master_channels : nlohmann::json::array());
    }
    for (std::size_t i = 0; i < kNodes; ++i) launch(i);
  }

  void launch(std::size_t i) {
    servers[i]->start();
    ASSERT_NO_FATAL_FAILURE(expect_port(i, admin_port()));
  }

  // Channel name -> running, as node i reports its own channels; nullopt when it did not answer.
  std::optional<std::map<std::string, bool>> running_on(std::size_t i) const {
    HttpRequest req;
    req.url = url(i, "/api/cluster/internal/channels-status");
    auto r = send(i, std::move(req));
    if (r.status != 200) return std::nullopt;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("channels")) return std::nullopt;
    std::map<std::string, bool> out;
    for (const auto& c : body["channels"]) out[c["name"]] = c["is_running"];
    return out;
  }

  // Channel name -> the nodes (of `asked`) that run it.
  std::map<std::string, std::set<std::string>> placement(const std::vector<std::size_t>& asked) const {
    std::map<std::string, std::set<std::string>> out;
    for (std::size_t i : asked) {
      auto running = running_on(i);
      if (!running) continue;
      for (const auto& [name, on] : *running) {
        out[name];
        if (on) out[name].insert(node_id(i));
      }
    }
    return out;
  }
};

std::string winner(const std::string& channel, const std::vector<std::string>& nodes) {
  cluster::RendezvousHasher hasher;
  return hasher.choose(channel, nodes);
}

std::optional<std::string> assignment_row(const ServerProcess& master, const std::string& channel) {
  SqliteReader db(master.db_path());
  return db.scalar("SELECT primary_node FROM stream_assignments WHERE stream_name = ?1", {channel});
}

TEST(ClusterAssignmentE2E, PlacementFailoverReturnChannelSyncAndReplication) {
  PELORIN_REQUIRE_NETNS();
  const std::vector<std::string> all = {"node1", "node2", "node3"};
  // Two channels homed on each node, by the same rule the servers use.
  std::map<std::string, std::vector<std::string>> homed;
  for (int i = 0; homed["node1"].size() < 2 || homed["node2"].size() < 2 || homed["node3"].size() < 2; ++i) {
    const std::string name = "ch" + std::to_string(i);
    auto& list = homed[winner(name, all)];
    if (list.size() < 2) list.push_back(name);
  }
  nlohmann::json channels = nlohmann::json::array();
  std::map<std::string, std::string> home_of;
  for (const auto& [node, names] : homed)
    for (const auto& name : names) {
      // A source that never answers: the channel's runner keeps running and retrying.
      channels.push_back(channel_definition(name, {"hls://10.77.0.250:9/" + name + ".m3u8"}));
      home_of[name] = node;
    }

  Trio c;
  ASSERT_NO_FATAL_FAILURE(c.start(channels));
  const ServerProcess& master = *c.servers[0];

  // The other nodes take over the master's channels.json, byte for byte.
  const std::string master_file = master.read_config_file("channels.json");
  for (std::size_t i = 1; i < kNodes; ++i)
    EXPECT_TRUE(eventually([&] { return c.servers[i]->read_config_file("channels.json") == master_file; }, 30s))
        << Trio::node_id(i) << " never took over the master's channels.json";

  // Each channel runs on its home node and nowhere else, and the master stores that.
  // Every node decides from its own view of the live nodes, so the views may differ
  // for up to one rebalance period.
  auto placed_at_home = [&](const std::vector<std::size_t>& asked) {
    auto placed = c.placement(asked);
    for (const auto& [name, home] : home_of)
      if (placed[name] != std::set<std::string>{home} || assignment_row(master, name) != home) return false;
    return true;
  };
  EXPECT_TRUE(eventually([&] { return placed_at_home({0, 1, 2}); }, 75s, 500ms))
      << "placement never settled on the rendezvous winners";

  // A channel added on the master reaches the other nodes' files unchanged.
  HttpRequest auth;
  auth.method = "POST";
  auth.url = c.url(0, "/api/auth");
  auth.headers = {{"Content-Type", "application/json"}};
  auth.body = R"({"username":"admin","password":"test-password"})";
  auto logged_in = c.send(0, auth);
  ASSERT_TRUE(logged_in.header("set-cookie")) << logged_in.status << " " << logged_in.body;
  const std::string cookie = logged_in.header("set-cookie")->substr(0, logged_in.header("set-cookie")->find(';'));
  HttpRequest add;
  add.method = "POST";
  add.url = c.url(0, "/api/streams/add");
  add.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
  add.body = nlohmann::json::array({channel_definition("added", {"hls://10.77.0.250:9/added.m3u8"})}).dump();
  auto added = c.send(0, add);
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string grown = master.read_config_file("channels.json");
  ASSERT_NE(grown, master_file);
  for (std::size_t i = 1; i < kNodes; ++i)
    EXPECT_TRUE(eventually([&] { return c.servers[i]->read_config_file("channels.json") == grown; }, 30s))
        << Trio::node_id(i) << " never took over the added channel";
  home_of["added"] = winner("added", all);

  // node3 dies without a word: once it is no longer live its channels fail over,
  // each with its event, and run on one survivor.
  const std::string moved = homed["node3"].front();
  c.servers[2]->signal(SIGKILL);
  c.servers[2]->wait(10s);
  const std::string failed_over = "Stream " + moved + " failed over to node ";
  EXPECT_TRUE(eventually(
      [&] {
        SqliteReader db(master.db_path());
        return db.count("cluster_logs", "event_type = 'stream_failover' AND message LIKE '" + failed_over + "%'") == 1;
      },
      220s, 1s))
      << "no stream_failover event for " << moved;
  EXPECT_TRUE(eventually(
      [&] {
        auto placed = c.placement({0, 1});
        return placed[moved].size() == 1 && !placed[moved].contains("node3");
      },
      40s, 500ms))
      << moved << " does not run on exactly one survivor";

  // node3 comes back: its channels return to it.
  ASSERT_NO_FATAL_FAILURE(c.launch(2));
  EXPECT_TRUE(eventually([&] { return placed_at_home({0, 1, 2}); }, 75s, 500ms))
      << "the channels never returned to their home nodes";

  // Replication: the same trio restarted in that mode runs every channel everywhere.
  for (auto& s : c.servers) s->stop();
  for (std::size_t i = 0; i < kNodes; ++i) c.write_settings(i, "replication");
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(c.launch(i));
  EXPECT_TRUE(eventually(
      [&] {
        auto placed = c.placement({0, 1, 2});
        for (const auto& [name, home] : home_of)
          if (placed[name] != std::set<std::string>(all.begin(), all.end())) return false;
        return true;
      },
      60s, 500ms))
      << "replication never ran every channel on every node";
  EXPECT_TRUE(eventually(
      [&] {
        SqliteReader db(master.db_path());
        return db.scalar("SELECT assigned_nodes FROM stream_assignments WHERE stream_name = ?1", {moved}) ==
               R"(["node1","node2","node3"])";
      },
      30s));
}

}  // namespace
}  // namespace pelorin::test
