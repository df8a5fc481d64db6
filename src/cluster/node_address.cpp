#include "cluster/node_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include <cstring>

namespace pelorin::cluster {

namespace {

using boost::asio::ip::address;

constexpr auto kResolveBound = std::chrono::seconds(3);

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::vector<address> resolve_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<address> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      out.push_back(boost::asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      out.push_back(normalized(boost::asio::ip::address_v6(b)));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

runtime::Task<bool> host_matches(std::string host, address peer) {
  auto addresses = co_await host_addresses(std::move(host));
  co_return std::find(addresses.begin(), addresses.end(), peer) != addresses.end();
}

}  // namespace

std::string node_scheme() {
  std::error_code ec;
  return std::filesystem::exists("ssl/cert.pem", ec) && !ec ? "https" : "http";
}

std::string node_url(std::string_view host, std::uint16_t admin_port, std::string_view path) {
  return fmt::format("{}://{}:{}{}", node_scheme(), host, admin_port, path);
}

std::optional<std::string> master_host(const config::Settings& s) {
  for (const auto& server : s.cluster_servers)
    if (server.id == s.cluster_master_id) return server.address;
  if (!is_blank(s.cluster_domain)) return s.cluster_domain;
  return std::nullopt;
}

address normalized(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

runtime::Task<std::vector<address>> host_addresses(std::string host) {
  std::string_view literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(literal, ec);
  if (!ec) co_return std::vector<address>{normalized(ip)};
  if (host.empty() || is_blank(host)) co_return std::vector<address>{};
  auto job = [host] { return resolve_name(host); };
  auto resolved = co_await runtime::spawn_blocking_for(kResolveBound, std::move(job));
  if (!resolved) co_return std::vector<address>{};
  co_return std::move(*resolved);
}

runtime::Task<bool> is_cluster_peer(config::SettingsPtr settings, address peer) {
  const address ip = normalized(peer);
  for (const auto& server : settings->cluster_servers) {
    if (co_await host_matches(server.address, ip)) co_return true;
  }
  if (auto master = master_host(*settings)) co_return co_await host_matches(*master, ip);
  co_return false;
}

runtime::Task<bool> is_node_at(config::SettingsPtr settings, std::string node_id, address peer) {
  const address ip = normalized(peer);
  for (const auto& server : settings->cluster_servers) {
    if (server.id != node_id) continue;
    if (co_await host_matches(server.address, ip)) co_return true;
  }
  co_return false;
}

}  // namespace pelorin::cluster
