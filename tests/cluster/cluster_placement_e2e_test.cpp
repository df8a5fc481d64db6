// Three real servers with the shipped cluster defaults, one live HLS upstream on a
// fourth host that records which node fetches which channel: every half second the
// test looks, at the source, where each channel runs, through a steady period, a
// manual assignment, a master restart, a certificate install (the cluster restarted
// into TLS) and a node killed. Once a change has settled, no sample may find a
// channel on two nodes or on none, and no viewer may be sent round in a loop.
// A channel that no change touches is judged at every sample, through the change.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/assignment.hpp"
#include "cluster_nodes.hpp"
#include "harness/files.hpp"
#include "harness/live_sources.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::test::placement_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNodes = 3;
constexpr std::size_t kSourceHost = 3;
// A running channel fetches its playlist about every second; a node that fetched a
// channel within this window runs it.
constexpr auto kRunWindow = 2500ms;
constexpr auto kSamplePeriod = 500ms;

// Which peer fetched which channel last, as the upstream saw it.
struct SourceLog {
  std::mutex mu;
  std::map<std::string, std::map<std::string, Clock::time_point>> seen;  // channel -> peer -> last fetch

  void fetched(const std::string& channel, const std::string& peer) {
    std::lock_guard lock(mu);
    seen[channel][peer] = Clock::now();
  }
  std::set<std::string> fetching(const std::string& channel, Clock::time_point now) {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& [peer, at] : seen[channel])
      if (now - at < kRunWindow) out.insert(peer);
    return out;
  }
};

struct Counts {
  std::size_t samples = 0;
  std::size_t judged = 0;  // channel-samples after settling
  std::size_t doubles = 0;
  std::size_t nones = 0;
  std::size_t loops = 0;
  std::size_t probes = 0;
};

struct Cluster : ClusterNodes {
  Cluster() : ClusterNodes(kNodes + 1, kNodes) {}
  std::string node_of_address(const std::string& address) const {
    for (std::size_t i = 0; i < kNodes; ++i)
      if (net.address(i) == address) return node_id(i);
    return "?" + address;
  }
};

class Sampler {
 public:
  Sampler(Cluster& c, SourceLog& source, std::vector<std::string> channels)
      : c_(c), source_(source), channels_(std::move(channels)) {}
  ~Sampler() { stop(); }

  // Placement samples on one thread, redirect probes (which wait on the servers) on another.
  void start() {
    thread_ = std::thread([this] { run(); });
    prober_ = std::thread([this] { probe(); });
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (prober_.joinable()) prober_.join();
  }

  // Channel -> the nodes that run it now.
  std::map<std::string, std::set<std::string>> placement() {
    std::map<std::string, std::set<std::string>> out;
    const auto now = Clock::now();
    for (const auto& ch : channels_) {
      out[ch];
      for (const auto& peer : source_.fetching(ch, now)) out[ch].insert(c_.node_of_address(peer));
    }
    return out;
  }
  bool every_channel_once() {
    for (const auto& [ch, nodes] : placement())
      if (nodes.size() != 1) return false;
    return true;
  }
  std::set<std::string> channels_on(const std::string& node) {
    std::set<std::string> out;
    for (const auto& [ch, nodes] : placement())
      if (nodes.contains(node)) out.insert(ch);
    return out;
  }

  // From now on every channel is judged at every sample, except `moving` ones,
  // judged only once settle() is called and its delay has passed.
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void change(std::string what, std::set<std::string> moving) {
    std::lock_guard lock(mu_);
    phase_ = std::move(what);
    moving_ = std::move(moving);
    strict_after_ = Clock::time_point::max();
  }
  void settle(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    strict_after_ = Clock::now() + delay;
  }
  void probe_from(std::set<std::size_t> nodes) {
    std::lock_guard lock(mu_);
    probed_ = std::move(nodes);
  }
  Counts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  bool judged(const std::string& ch, Clock::time_point now) {
    if (!armed_) return false;
    return !moving_.contains(ch) || now >= strict_after_;
  }

  // The nodes a viewer of `ch` who first asks `from` is sent through; true when the
  // chain comes back to a node it passed.
  bool redirect_loop(std::size_t from, const std::string& ch, std::string& chain) {
    std::set<std::size_t> visited{from};
    HttpRequest req;
    req.url = c_.url(from, c_.ports().stream, "/" + ch + "/index.m3u8");
    req.timeout = 3s;
    chain = Cluster::node_id(from);
    for (int hop = 0; hop < 4; ++hop) {
      auto r = c_.send(kSourceHost, req);
      if (r.status != 302 || !r.header("location")) return false;
      const std::string location = *r.header("location");
      const auto host_start = location.find("://");
      if (host_start == std::string::npos) return false;
      const auto host_end = location.find(':', host_start + 3);
      const std::string host = location.substr(host_start + 3, host_end - host_start - 3);
      std::size_t next = kNodes;
      for (std::size_t i = 0; i < kNodes; ++i)
        if (c_.net.address(i) == host) next = i;
      if (next == kNodes) return false;
      chain += " -> " + Cluster::node_id(next);
      if (!visited.insert(next).second) return true;
      req.url = location;
      req.verify_tls = false;
    }
    return false;
  }

  void run() {
    auto next = Clock::now();
    while (!done_) {
      const auto now = Clock::now();
      auto placed = placement();
      {
        std::lock_guard lock(mu_);
        ++counts_.samples;
        for (const auto& ch : channels_) {
          if (!judged(ch, now)) continue;
          ++counts_.judged;
          const auto& nodes = placed[ch];
          if (nodes.size() > 1) ++counts_.doubles;
          if (nodes.empty()) ++counts_.nones;
          if (nodes.size() != 1 && faults_.size() < 40) {
            std::string where;
            for (const auto& n : nodes) where += " " + n;
            faults_.push_back(phase_ + ": " + ch + " runs on {" + where + " } at sample " +
                              std::to_string(counts_.samples));
          }
        }
      }
      next += kSamplePeriod;
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  }

  void probe() {
    while (!done_) {
      const auto started = Clock::now();
      std::set<std::size_t> probed;
      {
        std::lock_guard lock(mu_);
        probed = probed_;
      }
      for (const auto& ch : channels_)
        for (std::size_t from : probed) {
          std::string chain;
          const bool loop = redirect_loop(from, ch, chain);
          std::lock_guard lock(mu_);
          if (!judged(ch, started)) continue;
          ++counts_.probes;
          if (!loop) continue;
          ++counts_.loops;
          if (faults_.size() < 40) faults_.push_back(phase_ + ": redirect loop for " + ch + ": " + chain);
        }
      std::this_thread::sleep_until(started + kSamplePeriod);
    }
  }

  Cluster& c_;
  SourceLog& source_;
  const std::vector<std::string> channels_;
  std::thread thread_;
  std::thread prober_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  bool armed_ = false;
  std::string phase_ = "start";
  std::set<std::string> moving_;
  Clock::time_point strict_after_ = Clock::time_point::max();
  std::set<std::size_t> probed_{0, 1, 2};
  Counts counts_;
  std::vector<std::string> faults_;
};

std::string winner(const std::string& channel) {
  cluster::RendezvousHasher hasher;
  return hasher.choose(channel, {"node1", "node2", "node3"});
}

TEST(ClusterPlacementE2E, EveryChannelRunsOnExactlyOneNodeThroughRestartsAssignmentTlsAndAKilledNode) {
  PELORIN_REQUIRE_NETNS();
  Cluster c;

  // One live upstream, served to the nodes from the source host under one path per channel.
  LiveHlsSource live;
  ASSERT_TRUE(live.wait_ready(2));
  SourceLog source;
  auto http = run_in_netns(c.net.ns(kSourceHost), [&] { return std::make_unique<FakeHttpServer>(c.net.address(kSourceHost)); });

  // One channel homed on each node by the servers' own rule.
  std::vector<std::string> channels;
  std::map<std::string, std::string> home;
  for (int i = 0; home.size() < kNodes; ++i) {
    const std::string name = "ch" + std::to_string(i);
    const std::string node = winner(name);
    bool taken = false;
    for (const auto& [ch, n] : home) taken = taken || n == node;
    if (taken) continue;
    home[name] = node;
    channels.push_back(name);
  }
  nlohmann::json definitions = nlohmann::json::array();
  for (const auto& ch : channels) {
    const std::string prefix = "/" + ch + "/";
    http->on("GET", prefix + "*", [&source, &live, ch, prefix](const RecordedRequest& req) {
      source.fetched(ch, req.peer);
      const auto file = live.dir() / req.path.substr(prefix.size());
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) return Reply::text(404, "not found\n");
      return Reply::text(200, read_file(file), content_type_for(file));
    });
    definitions.push_back(channel_definition(ch, {with_scheme(http->url(prefix + "index.m3u8"), "hls")}));
  }

  // The shipped defaults but for what a cluster must set (cluster_domain stays "localhost").
  for (std::size_t i = 0; i < kNodes; ++i) {
    auto& server = c.add_server();
    auto s = c.node_settings(i, "load_balancing");
    ASSERT_FALSE(s.contains("cluster_domain"));
    s["cluster_channels_sync_interval"] = 5;
    server.write_settings(s);
    server.write_channels(i == 0 ? definitions : nlohmann::json::array());
  }
  for (std::size_t i = 0; i < kNodes; ++i) c.servers[i]->start();
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(c.expect_port(i, c.ports().admin));
  ServerProcess& master = *c.servers[0];

  Sampler sampler(c, source, channels);
  sampler.start();
  auto wait_settled = [&](Duration bound) {
    return eventually([&] { return sampler.every_channel_once(); }, bound, 500ms);
  };

  // Steady: each channel on its home node.
  ASSERT_TRUE(wait_settled(120s)) << "placement never settled";
  ASSERT_TRUE(eventually([&] {
    for (const auto& [ch, node] : home)
      if (sampler.placement()[ch] != std::set<std::string>{node}) return false;
    return true;
  }, 60s, 500ms)) << "channels never ran on their home nodes";
  sampler.arm();
  sampler.change("steady", {});
  std::this_thread::sleep_for(8s);

  // Manual assignment: node2's channel to node3; every node acts on the master's word.
  std::string moved;
  for (const auto& [ch, node] : home)
    if (node == "node2") moved = ch;
  sampler.change("manual assignment", {moved});
  const std::string cookie = c.login(0);
  ASSERT_FALSE(cookie.empty());
  HttpRequest assign;
  assign.method = "POST";
  assign.url = c.url(0, c.ports().admin, "/api/cluster/assign");
  assign.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
  assign.body = nlohmann::json{{"stream_name", moved}, {"target_node", "node3"}}.dump();
  ASSERT_EQ(c.send(0, assign).json()["status"], "success");
  sampler.settle(15s);
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(sampler.placement()[moved], std::set<std::string>{"node3"});

  // Master restart: the stored assignments (the manual one too) are kept; the nodes'
  // channels run on through it, the master's come back on the master alone.
  const auto rows_before = SqliteReader(master.db_path()).count("stream_assignments");
  sampler.change("master restart", sampler.channels_on("node1"));
  master.stop();
  master.start();
  ASSERT_NO_FATAL_FAILURE(c.expect_port(0, c.ports().admin));
  sampler.settle(20s);
  std::this_thread::sleep_for(26s);
  EXPECT_TRUE(master.log_text().find("Purging") == std::string::npos) << "assignments purged at the restart";
  EXPECT_EQ(SqliteReader(master.db_path()).count("stream_assignments"), rows_before);
  EXPECT_EQ(sampler.placement()[moved], std::set<std::string>{"node3"}) << "the manual assignment did not survive";

  // Certificate install: the cluster's one certificate (naming a host, not the
  // addresses) on every node, and the cluster restarted into TLS together. A node
  // with a certificate never speaks plain http to another, so a rolling restart
  // would split the cluster until its last node had restarted.
  TempDir certs("pelorin-cluster-cert");
  make_self_signed_certificate(certs.path() / "cert.pem", certs.path() / "key.pem", "pelorin.example");
  std::set<std::string> every_channel;
  for (const auto& [ch, node] : home) every_channel.insert(ch);
  sampler.change("certificate install", every_channel);
  for (std::size_t i = 0; i < kNodes; ++i) {
    auto& server = *c.servers[i];
    server.write_config_file("ssl/cert.pem", read_file(certs.path() / "cert.pem"));
    server.write_config_file("ssl/key.pem", read_file(certs.path() / "key.pem"));
    server.stop();
  }
  for (std::size_t i = 0; i < kNodes; ++i) c.servers[i]->start();
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(c.expect_port(i, c.ports().admin));
  ASSERT_TRUE(wait_settled(120s)) << "placement never settled after the restart into TLS";
  sampler.settle(20s);
  std::this_thread::sleep_for(26s);
  for (std::size_t i = 0; i < kNodes; ++i)
    EXPECT_TRUE(c.servers[i]->log_text().find("Admin server starting on https://") != std::string::npos)
        << Cluster::node_id(i) << " did not restart into TLS";

  // node3 killed: once the master no longer sees it live its channels move, each to
  // one survivor; the others run on through it.
  const std::set<std::string> orphans = sampler.channels_on("node3");
  EXPECT_EQ(orphans.size(), 2u);
  sampler.change("node3 killed", orphans);
  sampler.probe_from({0, 1});
  c.servers[2]->signal(SIGKILL);
  c.servers[2]->wait(10s);
  EXPECT_TRUE(eventually([&] {
    auto placed = sampler.placement();
    for (const auto& ch : orphans)
      if (placed[ch].size() != 1 || placed[ch].contains("node3")) return false;
    return true;
  }, 240s, 500ms)) << "node3's channels never moved to one survivor each";
  sampler.settle(3s);
  std::this_thread::sleep_for(8s);
  sampler.stop();

  const Counts n = sampler.counts();
  std::cout << "placement samples: " << n.samples << ", judged channel samples: " << n.judged
            << ", on two nodes: " << n.doubles << ", on none: " << n.nones << ", redirect probes: " << n.probes
            << ", redirect loops: " << n.loops << std::endl;
  EXPECT_GT(n.judged, 300u);
  EXPECT_EQ(n.doubles, 0u);
  EXPECT_EQ(n.nones, 0u);
  EXPECT_EQ(n.loops, 0u);
  for (const auto& f : sampler.faults()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace pelorin::test::placement_e2e
