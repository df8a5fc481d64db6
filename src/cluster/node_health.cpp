/*
 * Finds a node's configured address by its id and asks its admin server whether it is up.
 * check_node_health keeps two outcomes apart: an unknown id is an error, while a node that cannot
 * be reached is a plain false.
 */
#include "cluster/node_health.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cluster/node_address.hpp"

namespace pelorin::cluster {

std::expected<std::string, std::string> find_cluster_node(const std::string& node_id,
                                                          const config::Settings& settings) {
  if (node_id == settings.node_id) return settings.address;
  for (const auto& server : settings.cluster_servers)
    if (server.id == node_id) return server.address;
  return std::unexpected(fmt::format("Node {} not found in cluster configuration", node_id));
}

runtime::Task<std::expected<bool, std::string>> check_node_health(std::string node_id, config::SettingsPtr settings,
                                                                   http::Client client) {
  // Answered without a request, so a node never calls its own admin port.
  if (node_id == settings->node_id) co_return true;
  auto address = find_cluster_node(node_id, *settings);
  if (!address) co_return std::unexpected(std::string("Node not found"));
  // The URL stays empty because member_request fills it in.
  auto request = http::ClientRequest::get("");
  request.with_timeout(std::chrono::seconds(5));
  request.max_body_size = 1 << 20;
  // The port is this node's own admin_port, so members must share that setting.
  auto reply = co_await member_request(client, std::move(request), *address, settings->admin_port, "/api/check_auth");
  if (!reply) {
    spdlog::warn("Node {} health check failed: {}", node_id, reply.error().message);
    co_return false;
  }
  const bool healthy = reply->ok();
  spdlog::debug("Node {} health check: {}", node_id, healthy ? "OK" : "FAILED");
  co_return healthy;
}

}  // namespace pelorin::cluster
