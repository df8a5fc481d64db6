#include "cluster/node_address.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::cluster {

namespace {

using boost::asio::ip::address;
using namespace std::chrono_literals;

constexpr auto kResolveBound = std::chrono::seconds(3);
// Names are looked up again this often even when the settings stay the same.
constexpr auto kResolvePeriod = std::chrono::seconds(60);
// How often the task looks whether the settings changed.
constexpr auto kSettingsLook = std::chrono::milliseconds(500);

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// nullopt when the resolver gave an error (the last addresses then stand).
std::optional<std::vector<address>> resolve_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<address> out;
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

// The host as an IP literal ("[...]" around IPv6 allowed), nullopt for a name.
std::optional<address> literal_of(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return normalized(ip);
}

bool host_matches(std::string_view host, const address& peer) {
  const auto addresses = MemberAddresses::instance().addresses_of(host);
  return std::find(addresses.begin(), addresses.end(), peer) != addresses.end();
}

// "sha256//<base64>" of the public key of `cert`, nullopt when it cannot be read.
std::optional<std::string> public_key_pin(const std::filesystem::path& cert) {
  std::FILE* f = std::fopen(cert.c_str(), "rb");
  if (!f) return std::nullopt;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  X509_free(x);
  if (len <= 0) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "sha256//" + std::string(reinterpret_cast<char*>(text));
}

// This node's certificate key pin, read again only when cert.pem changes.
std::optional<std::string> own_key_pin() {
  static std::mutex mutex;
  static std::optional<std::string> pin;
  static std::filesystem::file_time_type seen{};
  static std::uintmax_t seen_size = 0;
  const auto cert = config::config_paths().ssl_dir / "cert.pem";
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(cert, ec);
  if (ec) return std::nullopt;
  const auto size = std::filesystem::file_size(cert, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(mutex);
  if (!pin || mtime != seen || size != seen_size) {
    pin = public_key_pin(cert);
    seen = mtime;
    seen_size = size;
  }
  return pin;
}

}  // namespace

void check_member_certificate(http::ClientRequest& request, std::string_view host) {
  if (!request.url.starts_with("https://") || !literal_of(host)) return;
  // Without a readable own certificate the usual check stands (and fails loudly).
  request.pinned_public_key = own_key_pin();
}

std::string node_scheme() {
  const auto& ssl = config::config_paths().ssl_dir;
  std::error_code ec;
  const bool cert = std::filesystem::exists(ssl / "cert.pem", ec) && !ec;
  const bool key = cert && std::filesystem::exists(ssl / "key.pem", ec) && !ec;
  return key ? "https" : "http";
}

namespace {

std::mutex scheme_mutex;
std::map<std::string, std::string, std::less<>> schemes_found;  // host -> scheme its listener answered
std::set<std::string, std::less<>> https_hosts;                   // hosts that have answered over https

}  // namespace

bool may_try_other_scheme(const http::ClientError& e, std::string_view scheme, bool https_answered) {
  if (e.after_head) return false;
  // Never from https to plain http once a certificate failed its check or https has
  // answered this host: whoever can break a handshake would otherwise get the traffic
  // in the clear.
  if (scheme == "https" && (e.peer_unverified || https_answered)) return false;
  return e.kind == http::ClientErrorKind::tls || e.kind == http::ClientErrorKind::transport ||
         e.kind == http::ClientErrorKind::protocol;
}

runtime::Task<http::ClientResult<http::ClientResponse>> member_request(const http::Client& client,
                                                                     http::ClientRequest request,
                                                                     std::string host, std::uint16_t admin_port,
                                                                     std::string path) {
  std::string scheme = node_scheme();
  bool https_answered = false;
  {
    std::lock_guard lock(scheme_mutex);
    if (auto it = schemes_found.find(host); it != schemes_found.end()) scheme = it->second;
    https_answered = https_hosts.contains(host);
  }
  auto prepared = [&](const std::string& with) {
    http::ClientRequest r = request;
    r.url = fmt::format("{}://{}:{}{}", with, host, admin_port, path);
    check_member_certificate(r, host);
    return r;
  };
  http::ClientRequest first = prepared(scheme);
  auto reply = co_await client.request(std::move(first));
  if (!reply && may_try_other_scheme(reply.error(), scheme, https_answered)) {
    const std::string other = scheme == "https" ? "http" : "https";
    http::ClientRequest retry = prepared(other);
    auto second = co_await client.request(std::move(retry));
    if (second) {
      spdlog::info("Cluster member {} speaks {} on its admin port", host, other);
      scheme = other;
      reply = std::move(second);
    }
  }
  if (reply) {
    std::lock_guard lock(scheme_mutex);
    schemes_found.insert_or_assign(host, scheme);
    if (scheme == "https") https_hosts.insert(host);
  }
  co_return reply;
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

namespace {

// The master's host when it is not a cluster_servers entry (the cluster_domain fallback).
std::optional<std::string> fallback_master_host(const config::Settings& s) {
  if (s.cluster_enabled_master) return std::nullopt;
  for (const auto& server : s.cluster_servers)
    if (server.id == s.cluster_master_id) return std::nullopt;
  return master_host(s);
}

}  // namespace

std::vector<std::string> member_hosts(const config::Settings& s) {
  std::vector<std::string> out;
  for (const auto& server : s.cluster_servers)
    if (!is_blank(server.address)) out.push_back(server.address);
  if (!s.cluster_enabled_master)
    if (auto master = master_host(s)) out.push_back(std::move(*master));
  return out;
}

MemberAddresses& MemberAddresses::instance() {
  static MemberAddresses* directory = new MemberAddresses();  // never destroyed: pool jobs may outlive main
  return *directory;
}

std::vector<address> MemberAddresses::addresses_of(std::string_view host) const {
  if (auto ip = literal_of(host)) return {*ip};
  std::lock_guard lock(mutex_);
  auto it = names_.find(host);
  if (it == names_.end()) return {};
  return it->second.addresses;
}

void MemberAddresses::clear() {
  std::lock_guard lock(mutex_);
  std::erase_if(names_, [](const auto& e) { return !e.second.in_flight; });
  for (auto& [name, entry] : names_) entry.addresses.clear();
}

void MemberAddresses::finished(const std::string& host, std::optional<std::vector<address>> resolved) {
  bool was_hung = false;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = names_[host];
    entry.in_flight = false;
    was_hung = std::exchange(entry.reported_hung, false);
    if (resolved) entry.addresses = std::move(*resolved);
  }
  if (was_hung) spdlog::info("Look-up of cluster member {} answered again", host);
}

runtime::Task<void> MemberAddresses::refresh(config::SettingsPtr settings) {
  for (const std::string& host : member_hosts(*settings)) {
    if (literal_of(host)) continue;
    {
      std::lock_guard lock(mutex_);
      Entry& entry = names_[host];
      if (entry.in_flight) continue;
      entry.in_flight = true;
    }
    // The job records its own answer, so one that outlives the bound still lands.
    auto job = [this, host] { finished(host, resolve_name(host)); };
    const bool done = co_await runtime::spawn_blocking_for(kResolveBound, std::move(job));
    if (done) continue;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      Entry& entry = names_[host];
      first = entry.in_flight && !std::exchange(entry.reported_hung, true);
    }
    if (first)
      spdlog::warn("Look-up of cluster member {} takes longer than {} s; it keeps its last addresses and is not "
                   "asked again until the look-up returns",
                   host, kResolveBound.count());
  }
}

runtime::Task<void> member_address_task() {
  config::SettingsCell& cell = config::settings_cell();
  std::uint64_t seen = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t version = cell.version();
    const auto now = std::chrono::steady_clock::now();
    if (version != seen || now - last >= kResolvePeriod) {
      seen = version;
      last = now;
      co_await MemberAddresses::instance().refresh(cell.get());
    }
    co_await runtime::sleep_for(kSettingsLook);
  }
}

bool is_cluster_peer(const config::Settings& settings, address peer) {
  const address ip = normalized(peer);
  for (const auto& server : settings.cluster_servers)
    if (!is_blank(server.address) && host_matches(server.address, ip)) return true;
  // A master named only by cluster_domain: its loopback addresses are not taken, so
  // the default "localhost" admits no local user (a master on this very host is
  // listed in cluster_servers).
  if (auto master = fallback_master_host(settings))
    return !ip.is_loopback() && host_matches(*master, ip);
  return false;
}

bool is_node_at(const config::Settings& settings, std::string_view node_id, address peer) {
  const address ip = normalized(peer);
  for (const auto& server : settings.cluster_servers)
    if (server.id == node_id && host_matches(server.address, ip)) return true;
  return false;
}

}  // namespace pelorin::cluster
