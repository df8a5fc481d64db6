#pragma once
// How one node addresses another: the URL of a peer's admin server, the master's
// host, and whether a caller is one of the cluster's own nodes.
//
// Member addresses: the names the settings give the members are resolved by
// `member_address_task` alone (at start, when the settings change and every
// minute), never by a request. A request's check reads IP literals from the
// settings and names from the last resolution, so it does no blocking work and a
// refusal costs a map look-up. One look-up per name is in flight at a time: a hung
// one is reported once and the name keeps its last addresses until it returns.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/settings_store.hpp"
#include "http/client.hpp"
#include "runtime/task.hpp"

namespace pelorin::cluster {

// "https" while cert.pem and key.pem both exist in the configuration's ssl folder
// (the admin listener's own rule; looked at on every call, any failure to look
// counts as absent), else "http".
std::string node_scheme();

// How this node checks a member's certificate over https. A member named by a host
// name: the usual check, a trusted authority and the name. A member addressed by IP
// (whose certificate names a host, never the address): it must present the public
// key of this node's own cert.pem, the cluster's one certificate, pinned; the TLS
// handshake proves it holds the key. A member with a certificate of its own is
// named by host name. Never a request without a check.
void check_member_certificate(http::ClientRequest& request, std::string_view host);

// Whether a request over `scheme` that failed with `e` is tried once with the other
// scheme: only for a failure before any reply that a listener of the other scheme
// gives, and never from https to http after a certificate failure or for a host that
// has answered over https.
bool may_try_other_scheme(const http::ClientError& e, std::string_view scheme, bool https_answered);

// Sends `request` to a member's admin server at `host`: its URL is set to
// "{scheme}://{host}:{admin_port}{path}" with the scheme the member's listener was
// last found to speak (this node's own rule, node_scheme, until then), the
// certificate checked as check_member_certificate says. A failure before any reply
// that a listener of the other scheme gives (an empty reply, a broken handshake) is
// tried once with the other scheme (see may_try_other_scheme); the scheme that
// answers is remembered for the host.
runtime::Task<http::ClientResult<http::ClientResponse>> member_request(const http::Client& client,
                                                                     http::ClientRequest request,
                                                                     std::string host, std::uint16_t admin_port,
                                                                     std::string path);

// "{scheme}://{host}:{admin_port}{path}", the host inserted as stored.
std::string node_url(std::string_view host, std::uint16_t admin_port, std::string_view path);

// The `address` of the first cluster_servers entry whose id is cluster_master_id,
// else cluster_domain unless it is blank; nullopt when neither gives a host.
std::optional<std::string> master_host(const config::Settings& settings);

// IPv4-mapped IPv6 addresses as plain IPv4, so one host has one form.
boost::asio::ip::address normalized(const boost::asio::ip::address& ip);

// The hosts whose addresses are members: every cluster_servers address and, on a
// node that is not the master, the master's host. The master never admits its
// own fallback host (cluster_domain, "localhost" by default).
std::vector<std::string> member_hosts(const config::Settings& settings);

// The last resolution of every member name, process-wide.
class MemberAddresses {
 public:
  static MemberAddresses& instance();

  // The addresses `host` stands for now: an IP literal as it is, a name as last
  // resolved (nothing before its first answer). Never blocks.
  std::vector<boost::asio::ip::address> addresses_of(std::string_view host) const;
  // Resolves every member name of `settings` whose look-up is not still running.
  runtime::Task<void> refresh(config::SettingsPtr settings);
  // Forgets every name (tests).
  void clear();

 private:
  struct Entry {
    std::vector<boost::asio::ip::address> addresses;
    bool in_flight = false;
    bool reported_hung = false;
  };
  void finished(const std::string& host, std::optional<std::vector<boost::asio::ip::address>> resolved);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> names_;
};

// Keeps MemberAddresses current for the process's settings; runs for the life of the process.
runtime::Task<void> member_address_task();

// The caller is a cluster member: its address is one of member_hosts' addresses.
bool is_cluster_peer(const config::Settings& settings, boost::asio::ip::address peer);

// The caller is the cluster_servers entry `node_id`: a node reports only for itself.
bool is_node_at(const config::Settings& settings, std::string_view node_id, boost::asio::ip::address peer);

}  // namespace pelorin::cluster
