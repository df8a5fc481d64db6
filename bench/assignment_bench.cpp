// Placing 10,000 channels on a cluster's nodes in load-balancing mode, as every
// node does every 30 seconds. Reference: the same rendezvous choices with a
// fresh digest context per score.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cluster/assignment.hpp"

using namespace pelorin;

namespace {

struct Cluster {
  config::Settings settings;
  std::vector<std::string> live;
  std::vector<cluster::ChannelToPlace> channels;
};

Cluster make_cluster(std::size_t channels, std::size_t nodes) {
  Cluster c;
  c.settings.node_id = "node1";
  for (std::size_t i = 1; i <= nodes; ++i) {
    const std::string id = "node" + std::to_string(i);
    c.settings.cluster_servers.push_back({id, "10.0.0." + std::to_string(i), i != 1});
    c.live.push_back(id);
  }
  for (std::size_t i = 0; i < channels; ++i) c.channels.push_back({"channel" + std::to_string(i), std::nullopt});
  return c;
}

// Every channel new: one rendezvous choice over the configured servers each.
void BM_PlanNewChannels(benchmark::State& state) {
  const Cluster c = make_cluster(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto plan = cluster::plan_load_balancing(c.channels, c.settings, c.live, {}, now);
    if (plan.size() != c.channels.size()) state.SkipWithError("not every channel placed");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanNewChannels)->Args({10'000, 3})->Args({10'000, 10})->Unit(benchmark::kMillisecond);

// The worst steady case: a home node died, so every channel takes a second
// choice over the live nodes and is rewritten.
void BM_PlanHomeNodeDown(benchmark::State& state) {
  const Cluster c = make_cluster(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto now = std::chrono::system_clock::now();
  cluster::AssignmentMap current;
  for (const auto& ch : c.channels) {
    auto& a = current[ch.name];
    a.stream_name = ch.name;
    a.primary_node = a.home_node = "gone";
  }
  for (auto _ : state) {
    auto plan = cluster::plan_load_balancing(c.channels, c.settings, c.live, current, now);
    if (plan.size() != c.channels.size()) state.SkipWithError("not every channel moved");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanHomeNodeDown)->Args({10'000, 3})->Args({10'000, 10})->Unit(benchmark::kMillisecond);

// The choices alone with one digest context, beside the reference below.
void BM_ChoicesOneContext(benchmark::State& state) {
  const Cluster c = make_cluster(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    cluster::RendezvousHasher hasher;
    std::size_t placed = 0;
    for (const auto& ch : c.channels) placed += !hasher.choose(ch.name, c.live).empty();
    if (placed != c.channels.size()) state.SkipWithError("not every channel placed");
    benchmark::DoNotOptimize(placed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChoicesOneContext)->Args({10'000, 3})->Args({10'000, 10})->Unit(benchmark::kMillisecond);

// A one-shot digest of "{channel}:{node}", as a fresh context per score computes it.
std::uint64_t one_shot_score(const std::string& channel, const std::string& node) {
  const std::string bytes = channel + ":" + node;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | md[i];
  return value;
}

// Reference: the choices alone, one new digest context for every score.
void BM_ReferenceFreshDigestPerScore(benchmark::State& state) {
  const Cluster c = make_cluster(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::size_t placed = 0;
    for (const auto& ch : c.channels) {
      std::size_t best = 0;
      std::uint64_t best_score = one_shot_score(ch.name, c.live[0]);
      for (std::size_t i = 1; i < c.live.size(); ++i) {
        const std::uint64_t s = one_shot_score(ch.name, c.live[i]);
        if (s >= best_score) best = i, best_score = s;
      }
      placed += best < c.live.size();
    }
    if (placed != c.channels.size()) state.SkipWithError("not every channel placed");
    benchmark::DoNotOptimize(placed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceFreshDigestPerScore)->Args({10'000, 3})->Args({10'000, 10})->Unit(benchmark::kMillisecond);

}  // namespace
