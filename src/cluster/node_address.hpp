#pragma once
// How one node addresses another: the URL of a peer's admin server, the master's
// host, and whether a caller is one of the cluster's own nodes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/settings_store.hpp"
#include "runtime/task.hpp"

namespace pelorin::cluster {

// "https" while ssl/cert.pem exists relative to the working directory (looked at
// on every call; any failure to look counts as absent), else "http".
std::string node_scheme();

// "{scheme}://{host}:{admin_port}{path}", the host inserted as stored.
std::string node_url(std::string_view host, std::uint16_t admin_port, std::string_view path);

// The `address` of the first cluster_servers entry whose id is cluster_master_id,
// else cluster_domain unless it is blank; nullopt when neither gives a host.
std::optional<std::string> master_host(const config::Settings& settings);

// IPv4-mapped IPv6 addresses as plain IPv4, so one host has one form.
boost::asio::ip::address normalized(const boost::asio::ip::address& ip);

// The addresses a configured host stands for: an IP literal as it is, a name
// through the system resolver on the blocking pool (nothing when it fails or
// takes longer than a few seconds). All normalised.
runtime::Task<std::vector<boost::asio::ip::address>> host_addresses(std::string host);

// The caller is a cluster node: its address is that of a cluster_servers entry or
// of the master's host.
runtime::Task<bool> is_cluster_peer(config::SettingsPtr settings, boost::asio::ip::address peer);

// The caller is the cluster_servers entry `node_id`: a node reports only for itself.
runtime::Task<bool> is_node_at(config::SettingsPtr settings, std::string node_id, boost::asio::ip::address peer);

}  // namespace pelorin::cluster
