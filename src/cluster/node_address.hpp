#pragma once
// How one node addresses another: the URL of a peer's admin server, the master's
// host, and whether a caller is one of the cluster's own nodes.
//
// Member addresses: the names the settings give the members are resolved by
// `member_address_task` alone (at start, when the settings change and every
// minute), never by a request. A request's check reads IP literals from the
// settings and names from the last resolution, so it does no blocking work and a
// refusal costs a map look-up. One look-up per name is in flight at a time: a hung
// one is reported once and the name keeps its last addresses for a bounded time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
// gives, and never from https to http once the cluster is known to have
// certificates (`https_known`: this node has one, or a member has answered over
// https) nor after a certificate failure.
bool may_try_other_scheme(const http::ClientError& e, std::string_view scheme, bool https_known);

// Which members have answered over https, kept in a file so that a restart forgets
// nothing: once one has, the cluster has certificates and no request goes over plain
// http again. Plain http is only ever tried first by a node without a certificate of
// its own in a cluster none of whose members has answered over https; a plain answer
// is never recorded, so the next request starts from the same rule.
class MemberSchemes {
 public:
  static constexpr std::size_t kMaxHosts = 256;

  explicit MemberSchemes(std::filesystem::path file);
  // The process-wide record, kept beside the database.
  static MemberSchemes& instance();

  // The scheme a request starts with: "https" once `own_certificate` or any member
  // has answered over https, else "http".
  std::string first_scheme(bool own_certificate);
  bool https_answered();
  // Records that `host` answered over `scheme`; true when the record gained a host
  // and should be saved.
  bool answered(const std::string& host, std::string_view scheme);
  // Writes the record (blocking); the operating system's error text on failure.
  std::expected<void, std::string> save();
  const std::filesystem::path& file() const { return file_; }

 private:
  void load_locked();

  std::mutex mutex_;
  std::filesystem::path file_;
  bool loaded_ = false;
  bool unreadable_ = false;  // taken as "https has answered"
  std::set<std::string, std::less<>> https_hosts_;
};

// Sends `request` to a member's admin server at `host`: its URL is set to
// "{scheme}://{host}:{admin_port}{path}" with the scheme MemberSchemes gives, the
// certificate checked as check_member_certificate says. A failure before any reply
// that a listener of the other scheme gives (an empty reply, a broken handshake) is
// tried once with the other scheme where may_try_other_scheme allows it; an https
// answer is recorded for good.
runtime::Task<http::ClientResult<http::ClientResponse>> member_request(const http::Client& client,
                                                                     http::ClientRequest request,
                                                                     std::string host, std::uint16_t admin_port,
                                                                     std::string path);
runtime::Task<http::ClientResult<http::ClientResponse>> member_request(const http::Client& client,
                                                                     http::ClientRequest request,
                                                                     std::string host, std::uint16_t admin_port,
                                                                     std::string path, MemberSchemes& schemes);

// "{scheme}://{host}:{admin_port}{path}", the host inserted as stored.
std::string node_url(std::string_view host, std::uint16_t admin_port, std::string_view path);

// The `address` of the first cluster_servers entry whose id is cluster_master_id,
// else cluster_domain unless it is blank; nullopt when neither gives a host.
std::optional<std::string> master_host(const config::Settings& settings);

// IPv4-mapped IPv6 addresses as plain IPv4, so one host has one form.
boost::asio::ip::address normalized(const boost::asio::ip::address& ip);

// The hosts whose addresses are members: every cluster_servers address and, on a
// node that is not the master and whose master is not a cluster_servers entry, the
// master's fallback host (cluster_domain, "localhost" by default), whose loopback
// addresses are not taken so that the default admits no local user. The master never
// admits its own fallback host. The one rule of membership.
struct MemberHost {
  std::string host;
  bool loopback_admitted = true;
};
std::vector<MemberHost> member_hosts(const config::Settings& settings);

// What one look-up of a name found.
struct NameLookup {
  enum class Kind { answered, no_such_name, failed };
  Kind kind = Kind::failed;
  std::vector<boost::asio::ip::address> addresses;
};
// getaddrinfo's result code read as above: "no such name" is an answer, anything
// else a failure that may pass.
NameLookup::Kind lookup_kind(int getaddrinfo_result);

// The last resolution of every member name, process-wide. An answer replaces a
// name's addresses; an answer that the name does not exist removes them; a look-up
// that fails or hangs keeps them, but never longer than kKeepWithoutAnswer after the
// last answer.
class MemberAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  using Resolver = std::function<NameLookup(const std::string&)>;
  static constexpr std::chrono::minutes kKeepWithoutAnswer{10};

  static MemberAddresses& instance();

  // The addresses `host` stands for now: an IP literal as it is, a name as last
  // resolved (nothing before its first answer, nor once its answer is too old).
  // Never blocks.
  std::vector<boost::asio::ip::address> addresses_of(std::string_view host, Clock::time_point now = Clock::now()) const;
  // Resolves every member name of `settings` whose look-up is not still running.
  runtime::Task<void> refresh(config::SettingsPtr settings);
  // Forgets every name (tests).
  void clear();
  // Replaces getaddrinfo (tests); an empty function restores it.
  void set_resolver(Resolver resolver);

 private:
  struct Entry {
    std::vector<boost::asio::ip::address> addresses;
    std::optional<Clock::time_point> answered_at;
    bool in_flight = false;
    bool reported_hung = false;
  };
  void finished(const std::string& host, NameLookup lookup, Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> names_;
  Resolver resolver_;
};

// Keeps MemberAddresses current for the process's settings; runs for the life of the process.
runtime::Task<void> member_address_task();

// The caller is a cluster member: its address is one of member_hosts' addresses.
bool is_cluster_peer(const config::Settings& settings, boost::asio::ip::address peer);

// The caller is the cluster_servers entry `node_id`: a node reports only for itself.
bool is_node_at(const config::Settings& settings, std::string_view node_id, boost::asio::ip::address peer);

}  // namespace pelorin::cluster
