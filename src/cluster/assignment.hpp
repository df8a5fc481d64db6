#pragma once
// Placing the active channels on the cluster's nodes: sticky rendezvous hashing
// in load-balancing mode, every live node in replication mode.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/assignment_cache.hpp"
#include "cluster/cluster_manager.hpp"
#include "config/settings.hpp"
#include "runtime/time_text.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace pelorin::cluster {

// The first 8 bytes, big-endian, of SHA-256 over "{channel}:{node}".
std::uint64_t rendezvous_score(std::string_view channel, std::string_view node);

// Rendezvous choices with one digest context for a whole run.
class RendezvousHasher {
 public:
  RendezvousHasher();
  ~RendezvousHasher();
  RendezvousHasher(const RendezvousHasher&) = delete;
  RendezvousHasher& operator=(const RendezvousHasher&) = delete;

  std::uint64_t score(std::string_view channel, std::string_view node);
  // The candidate with the highest score; a later candidate wins a tie. The list
  // must not be empty.
  const std::string& choose(std::string_view channel, const std::vector<std::string>& candidates);

 private:
  EVP_MD* md_;  // fetched once: a digest named anew at every init is looked up anew
  EVP_MD_CTX* ctx_;
};

// One active channel as the load-balancing pass sees it.
struct ChannelToPlace {
  std::string name;
  std::optional<std::string> cluster_node;
};

// The cluster_servers id that a channel's cluster_node names (by id, address or
// id.cluster_domain), else this node's id when it names that, else nullopt.
std::optional<std::string> configured_home(const std::optional<std::string>& cluster_node,
                                           const config::Settings& settings);

// The load-balancing decisions that differ from `current` (by primary or home),
// in channel order, stamped `now`. `live_ids` must not be empty.
std::vector<db::StreamAssignment> plan_load_balancing(const std::vector<ChannelToPlace>& channels,
                                                      const config::Settings& settings,
                                                      const std::vector<std::string>& live_ids,
                                                      const AssignmentMap& current, runtime::SysTime now);

// One run over this node's channels; always succeeds (the error is for callers' logs).
runtime::Task<std::expected<void, std::string>> rebalance_streams(ManagerPtr manager);

}  // namespace pelorin::cluster
