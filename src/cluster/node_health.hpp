#pragma once
// Whether another cluster node answers on its admin port.
#include <expected>
#include <string>

#include "config/settings_store.hpp"
#include "http/client.hpp"
#include "runtime/task.hpp"

namespace pelorin::cluster {

// The address of a node: this node's own `address` for its own id, else the
// first cluster_servers entry with that id; the error
// "Node {} not found in cluster configuration".
std::expected<std::string, std::string> find_cluster_node(const std::string& node_id,
                                                          const config::Settings& settings);

// true for this node at once, and for a node that answers GET /api/check_auth
// with a 2xx status within 5 seconds; false for any other answer or a failed
// request; the error "Node not found" for an id that is not configured.
runtime::Task<std::expected<bool, std::string>> check_node_health(std::string node_id,
                                                                   config::SettingsPtr settings,
                                                                   http::Client client);

}  // namespace pelorin::cluster
