/*
 * Asks the other nodes for information over HTTP in two independent loops. Discovery goes through
 * the configured servers and writes each decoded self-description into the shared node table;
 * status polling goes through the active nodes of that table, so it reaches peers only once they
 * are recorded there. Both ask one node at a time and pass over a node that fails, leaving its
 * table entry as it was. No table lock is held during a request.
 */
#include "cluster/discovery.hpp"

#include <spdlog/spdlog.h>

#include "cluster/messages.hpp"
#include "cluster/node_address.hpp"
#include "cluster/node_load.hpp"
#include "http/client.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

// A peer's description is a small object; anything far larger is not one.
constexpr std::size_t kReplyCap = 1 << 20;
// A channel list grows with the channels; this holds tens of thousands.
constexpr std::size_t kStatusReplyCap = 16 << 20;

// Callers here pass an empty URL and give the address, port and path to member_request instead.
http::ClientRequest internal_get(std::string url, runtime::Duration limit, std::size_t cap) {
  auto request = http::ClientRequest::get(std::move(url));
  request.with_timeout(limit);
  request.max_body_size = cap;
  return request;
}

}  // namespace

runtime::Task<void> discover_peers(ManagerPtr manager, config::SettingsPtr settings) {
  if (!settings->cluster_enabled) co_return;
  // The reference stays valid across the awaits because the coroutine's own copy of manager keeps
  // the state alive.
  const http::Client& client = manager->state->http_clients->internal_client;
  for (const auto& peer : settings->cluster_servers) {
    // The configured server list may name this node too; it does not ask itself.
    if (peer.id == manager->node_id) continue;
    // Requests run one after another, so ten silent peers at 3 s each can stretch a pass to about
    // 30 s.
    auto request = internal_get("", 3s, kReplyCap);
    auto reply = co_await member_request(client, std::move(request), peer.address, settings->admin_port,
                                         "/api/cluster/internal/node-info");
    if (!reply) {
      // A certificate that fails the member check is a configuration fault, not a dead node.
      if (reply.error().kind == http::ClientErrorKind::tls)
        spdlog::warn("Peer discovery: failed to contact node {}: {} (a member addressed by IP must present this "
                     "node's certificate; one with a certificate of its own is named by host name)",
                     peer.id, reply.error().message);
      else
        spdlog::debug("Peer discovery: failed to contact node {}: {}", peer.id, reply.error().message);
      continue;
    }
    if (!reply->ok()) {
      // A refusal is no sign of death, but the two nodes do not see each other: said loudly.
      if (reply->status == 403)
        spdlog::warn("Peer discovery: node {} at {} refused this node (address {}): returned status {}", peer.id,
                     peer.address, settings->address, reply->status_text());
      else
        spdlog::debug("Peer discovery: node {} returned status {}", peer.id, reply->status_text());
      continue;
    }
    auto info = runtime::json::read<NodeInfoResponse>(reply->body);
    if (!info) continue;
    db::ClusterNode record = heard_node(*info);
    // Locked anew for each peer and only after its reply is decoded, so a slow peer does not hold
    // up readers of the table.
    auto guard = co_await manager->known_nodes->lock.write();
    // The entry is keyed by the id in the peer's own answer, not by the configured peer.id.
    // Reading record.id here is sound because std::move is only a cast and the move itself happens
    // in the assignment, after the lookup.
    manager->known_nodes->value[record.id] = std::move(record);
  }
}

runtime::Task<std::size_t> poll_channel_status(ManagerPtr manager, config::SettingsPtr settings) {
  if (!settings->cluster_enabled) co_return 0;
  std::map<std::string, db::ClusterNode> table;
  {
    auto guard = co_await manager->known_nodes->lock.read();
    // A copy lets the lock go before the first request. The pass may therefore ask a node that has
    // since been marked inactive, and misses one added meanwhile.
    table = manager->known_nodes->value;
  }
  const http::Client& client = manager->state->http_clients->internal_client;
  std::size_t answered = 0;
  for (const auto& entry : table) {
    const std::string& id = entry.first;
    const db::ClusterNode& node = entry.second;
    if (id == manager->node_id || !node.is_active) continue;
    auto request = internal_get("", 5s, kStatusReplyCap);
    auto reply = co_await member_request(client, std::move(request), node.address, settings->admin_port,
                                         "/api/cluster/internal/channels-status");
    if (reply && reply->status == 403)
      spdlog::warn("Channel status poll: node {} at {} refused this node (address {})", id, node.address,
                   settings->address);
    // Timeouts, refusals and error statuses do not count as answered, and neither does a body that
    // fails to decode below.
    if (!reply || !reply->ok()) continue;
    auto status = runtime::json::read<ChannelsStatusResponse>(reply->body);
    if (!status) continue;
    spdlog::debug("Received status of {} channels from node {}", status->channels.size(), id);
    ++answered;
  }
  co_return answered;
}

runtime::Task<void> peer_discovery_task(ManagerPtr manager) {
  for (;;) {
    config::SettingsPtr settings = manager->settings();
    const auto pause = report_pause(*settings);
    co_await discover_peers(manager, settings);
    // The pause starts when the pass ends, so passes never overlap and a full cycle lasts the pass
    // plus the pause.
    co_await runtime::sleep_for(pause);
  }
}

runtime::Task<void> channels_status_poll_task(ManagerPtr manager) {
  for (;;) {
    config::SettingsPtr settings = manager->settings();
    const auto pause = report_pause(*settings);
    (void)co_await poll_channel_status(manager, settings);
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace pelorin::cluster
