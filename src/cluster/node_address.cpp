/*
 * Keeps the addresses of the cluster's member names current in the background, decides from them
 * whether a caller is a member, and sends requests to members over https or http.
 * member_address_task calls refresh, which runs each look-up on a blocking thread; the job stores
 * its result through finished, and addresses_of reads it under the same mutex for is_cluster_peer
 * and is_node_at. Both sides of that comparison are normalized first. Outgoing calls go through
 * member_request, which takes its scheme from MemberSchemes and saves that record when it gains a
 * host.
 */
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

#include "config/file_io.hpp"
#include "config/paths.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::cluster {

namespace {

using boost::asio::ip::address;
using namespace std::chrono_literals;

// Bounds how long refresh waits for one name, not the look-up itself. Names are resolved in turn,
// so three hung names hold up one pass for about 9 s.
constexpr auto kResolveBound = std::chrono::seconds(3);
// Names are looked up again this often even when the settings stay the same.
constexpr auto kResolvePeriod = std::chrono::seconds(60);
// How often the task looks whether the settings changed.
constexpr auto kSettingsLook = std::chrono::milliseconds(500);

// An empty string counts as blank. The unsigned char parameter keeps bytes above 127 from
// comparing as negative numbers.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

NameLookup resolve_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) return {lookup_kind(rc), {}};
  NameLookup out{NameLookup::Kind::answered, {}};
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // sin_addr is already in network byte order, which is the order address_v4 expects, so the
      // bytes are copied without swapping.
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      out.addresses.push_back(boost::asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      // A mapped record is stored as plain IPv4; otherwise it would never equal a normalized
      // caller address.
      out.addresses.push_back(normalized(boost::asio::ip::address_v6(b)));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// The host as an IP literal ("[...]" around IPv6 allowed), nullopt for a name.
std::optional<address> literal_of(std::string_view host) {
  // "[::1]" becomes "::1", while "[]" is too short to strip, fails to parse and so counts as a
  // name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return normalized(ip);
}

// Compares for exact equality, so the caller must pass a normalized peer. A name without a current
// answer yields an empty list and matches nobody.
bool host_matches(std::string_view host, const address& peer) {
  const auto addresses = MemberAddresses::instance().addresses_of(host);
  return std::find(addresses.begin(), addresses.end(), peer) != addresses.end();
}

// "sha256//<base64>" of the public key of `cert`, nullopt when it cannot be read.
std::optional<std::string> public_key_pin(const std::filesystem::path& cert) {
  std::FILE* f = std::fopen(cert.c_str(), "rb");
  if (!f) return std::nullopt;
  // Takes the first certificate in the file, so with a chain the pin is that of the leading one.
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return std::nullopt;
  unsigned char* der = nullptr;
  // Encodes the key together with its algorithm identifier, so a certificate renewed with the same
  // key keeps its pin. OpenSSL allocates der here because it is null; the key is only borrowed
  // from x, which must therefore be freed afterwards.
  const int len = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  X509_free(x);
  if (len <= 0) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  // For the 32-byte digest this is 4 * 11 + 1 = 45: 44 base64 characters and the terminating zero
  // that EVP_EncodeBlock writes.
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
  // The stamps were taken before the file is read, so a replacement in between is stored under the
  // old stamp and read again on the next call. A failed read leaves pin empty, which also forces
  // another try even if the file has not changed.
  if (!pin || mtime != seen || size != seen_size) {
    pin = public_key_pin(cert);
    seen = mtime;
    seen_size = size;
  }
  return pin;
}

}  // namespace

void check_member_certificate(http::ClientRequest& request, std::string_view host) {
  // The scheme is read from the request's URL, so the URL must be set before this is called. A
  // host name leaves the request as it was.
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

bool may_try_other_scheme(const http::ClientError& e, std::string_view scheme, bool https_known) {
  if (e.after_head) return false;
  // Never from https to plain http where certificates are known or one failed its
  // check: whoever can break a handshake would otherwise get the traffic in the clear.
  if (scheme == "https" && (e.peer_unverified || https_known)) return false;
  // These are the kinds a listener of the other scheme can cause; any other kind is final. From
  // http to https this is the last test, since the rule above stops only https.
  return e.kind == http::ClientErrorKind::tls || e.kind == http::ClientErrorKind::transport ||
         e.kind == http::ClientErrorKind::protocol;
}

// ---- the record of members that answered over https ----

MemberSchemes::MemberSchemes(std::filesystem::path file) : file_(std::move(file)) {}

MemberSchemes& MemberSchemes::instance() {
  // Deliberately never destroyed, so a save still running on a pool thread at exit keeps a valid
  // object.
  static MemberSchemes* record = new MemberSchemes(config::config_paths().data_dir / "cluster_https_members");
  return *record;
}

// The caller holds mutex_. loaded_ is set before reading, so the file is tried once per object and
// a failed read keeps unreadable_ set for the object's life.
void MemberSchemes::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  std::error_code ec;
  // A missing file is an empty record. If the check itself fails, control falls through to the
  // read, whose failure then counts as unreadable.
  if (!std::filesystem::exists(file_, ec) && !ec) return;
  auto text = config::read_text_file(file_, 64 * 1024);
  if (!text) {
    // Unreadable is taken as "https has answered": the safe side.
    spdlog::error("Could not read {}: {}; cluster members are asked over https only", file_.string(),
                  text.error().text);
    unreadable_ = true;
    return;
  }
  std::string_view rest = *text;
  // One host per line, and the last needs no newline: "a\nb" gives "a", then find returns npos and
  // the remainder "b" is taken whole.
  while (!rest.empty() && https_hosts_.size() < kMaxHosts) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty()) https_hosts_.emplace(line);
  }
}

std::string MemberSchemes::first_scheme(bool own_certificate) {
  return own_certificate || https_answered() ? "https" : "http";
}

bool MemberSchemes::https_answered() {
  std::lock_guard lock(mutex_);
  load_locked();
  return unreadable_ || !https_hosts_.empty();
}

// Hosts are compared as spelled, so a name and its IP address are two entries. True is returned
// once per new host, which keeps member_request from writing the file after every reply.
bool MemberSchemes::answered(const std::string& host, std::string_view scheme) {
  if (scheme != "https") return false;
  std::lock_guard lock(mutex_);
  load_locked();
  if (https_hosts_.contains(host)) return false;
  if (https_hosts_.size() >= kMaxHosts) return false;  // the cluster is known to speak https already
  https_hosts_.insert(host);
  return true;
}

std::expected<void, std::string> MemberSchemes::save() {
  std::string text;
  {
    // The lock covers only the copying, so a slow disk does not hold up requests that are choosing
    // their scheme.
    std::lock_guard lock(mutex_);
    for (const auto& host : https_hosts_) text += host + "\n";
  }
  return config::write_file_atomic(file_, text, 0600);
}

runtime::Task<http::ClientResult<http::ClientResponse>> member_request(const http::Client& client,
                                                                     http::ClientRequest request,
                                                                     std::string host, std::uint16_t admin_port,
                                                                     std::string path) {
  co_return co_await member_request(client, std::move(request), std::move(host), admin_port, std::move(path),
                                    MemberSchemes::instance());
}

// The by-value parameters live in the coroutine frame across each suspension; client and schemes
// are references and must outlive the task.
runtime::Task<http::ClientResult<http::ClientResponse>> member_request(const http::Client& client,
                                                                     http::ClientRequest request,
                                                                     std::string host, std::uint16_t admin_port,
                                                                     std::string path, MemberSchemes& schemes) {
  const bool own_certificate = node_scheme() == "https";
  std::string scheme = schemes.first_scheme(own_certificate);
  // Rests on the same conditions as first_scheme, and recorded hosts are never removed, so a
  // request that starts on https always has this true and is not retried over http. The retry
  // below thus goes from http to https.
  const bool https_known = own_certificate || schemes.https_answered();
  // Each attempt gets its own copy, leaving the original for the retry. The URL is set before the
  // certificate check because that check reads the scheme from it.
  auto prepared = [&](const std::string& with) {
    http::ClientRequest r = request;
    r.url = fmt::format("{}://{}:{}{}", with, host, admin_port, path);
    check_member_certificate(r, host);
    return r;
  };
  http::ClientRequest first = prepared(scheme);
  auto reply = co_await client.request(std::move(first));
  if (!reply && may_try_other_scheme(reply.error(), scheme, https_known)) {
    const std::string other = scheme == "https" ? "http" : "https";
    http::ClientRequest retry = prepared(other);
    auto second = co_await client.request(std::move(retry));
    // If the second attempt fails too, reply still holds the first error, and that is what the
    // caller sees.
    if (second) {
      spdlog::info("Cluster member {} speaks {} on its admin port", host, other);
      scheme = other;
      reply = std::move(second);
    }
  }
  // Any reply counts here, whatever its HTTP status, since it shows which scheme the member
  // speaks.
  if (reply && schemes.answered(host, scheme)) {
    auto job = [&schemes] { return schemes.save(); };
    // The file write blocks, so it runs off the coroutine's thread. A failure is only logged: the
    // reply is still returned and the host stays recorded in memory.
    auto saved = co_await runtime::spawn_blocking(std::move(job));
    if (!saved)
      spdlog::warn("Could not record that cluster member {} answers over https in {}: {}", host,
                   schemes.file().string(), saved.error());
  }
  co_return reply;
}

// The scheme follows this node's own certificate files alone; the record of https answers plays no
// part.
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

std::vector<MemberHost> member_hosts(const config::Settings& s) {
  std::vector<MemberHost> out;
  bool master_listed = false;
  for (const auto& server : s.cluster_servers) {
    if (!is_blank(server.address)) out.push_back({server.address, true});
    // Set even when the entry's address is blank: a listed master switches off the cluster_domain
    // fallback below.
    if (server.id == s.cluster_master_id) master_listed = true;
  }
  if (!s.cluster_enabled_master && !master_listed && !is_blank(s.cluster_domain))
    out.push_back({s.cluster_domain, false});
  return out;
}

// The distinction matters in finished: no_such_name drops a name's addresses at once, while failed
// keeps them for a while. A passing error such as EAI_AGAIN must therefore end up as failed.
NameLookup::Kind lookup_kind(int rc) {
  if (rc == 0) return NameLookup::Kind::answered;
  if (rc == EAI_NONAME) return NameLookup::Kind::no_such_name;
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return NameLookup::Kind::no_such_name;  // the name exists with no address
#endif
  return NameLookup::Kind::failed;
}

MemberAddresses& MemberAddresses::instance() {
  static MemberAddresses* directory = new MemberAddresses();  // never destroyed: pool jobs may outlive main
  return *directory;
}

std::vector<address> MemberAddresses::addresses_of(std::string_view host, Clock::time_point now) const {
  if (auto ip = literal_of(host)) return {*ip};
  std::lock_guard lock(mutex_);
  auto it = names_.find(host);
  // The age is tested on reading as well, so addresses expire even while a hung look-up keeps
  // finished from running. At exactly 10 minutes they are already gone.
  if (it == names_.end() || !it->second.answered_at || now - *it->second.answered_at >= kKeepWithoutAnswer) return {};
  return it->second.addresses;
}

void MemberAddresses::clear() {
  std::lock_guard lock(mutex_);
  // Entries with a running look-up stay, because losing in_flight would let refresh start a second
  // one for the same name.
  std::erase_if(names_, [](const auto& e) { return !e.second.in_flight; });
  for (auto& [name, entry] : names_) {
    entry.addresses.clear();
    entry.answered_at.reset();
  }
}

void MemberAddresses::set_resolver(Resolver resolver) {
  std::lock_guard lock(mutex_);
  resolver_ = std::move(resolver);
}

// Runs on the look-up's own thread, possibly long after refresh stopped waiting. What to log is
// noted under the lock and written after its release.
void MemberAddresses::finished(const std::string& host, NameLookup lookup, Clock::time_point now) {
  bool was_hung = false;
  bool dropped = false;
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = names_[host];
    entry.in_flight = false;
    was_hung = std::exchange(entry.reported_hung, false);
    switch (lookup.kind) {
      case NameLookup::Kind::answered:
        entry.addresses = std::move(lookup.addresses);
        entry.answered_at = now;
        break;
      case NameLookup::Kind::no_such_name:
        dropped = !entry.addresses.empty();
        entry.addresses.clear();
        // The absence of a name is an answer too, so it renews the time just as addresses do.
        entry.answered_at = now;
        break;
      case NameLookup::Kind::failed:
        // A failure leaves answered_at alone, so the age runs from the last real answer: after one
        // at 12:00, a failure at 12:09 keeps the addresses and one at 12:10 drops them. The test
        // for emptiness makes the warning appear once.
        if (entry.answered_at && now - *entry.answered_at >= kKeepWithoutAnswer && !entry.addresses.empty()) {
          entry.addresses.clear();
          expired = true;
        }
        break;
    }
  }
  if (was_hung) spdlog::info("Look-up of cluster member {} answered again", host);
  if (dropped) spdlog::warn("Cluster member {} does not resolve any more: its old addresses are dropped", host);
  if (expired)
    spdlog::warn("Look-ups of cluster member {} have failed for {} min: its last addresses are dropped", host,
                 kKeepWithoutAnswer.count());
}

runtime::Task<void> MemberAddresses::refresh(config::SettingsPtr settings) {
  for (const MemberHost& member : member_hosts(*settings)) {
    const std::string& host = member.host;
    if (literal_of(host)) continue;
    Resolver resolver;
    {
      // The lock ends with this block, before the co_await, since a mutex must not be held across
      // a suspension. Setting in_flight here, before the job starts, is what keeps a second
      // look-up from being launched.
      std::lock_guard lock(mutex_);
      Entry& entry = names_[host];
      if (entry.in_flight) continue;
      entry.in_flight = true;
      resolver = resolver_;
    }
    // The job records its own answer, so one that outlives the bound still lands.
    auto job = [this, host, resolver = std::move(resolver)] {
      NameLookup lookup = resolver ? resolver(host) : resolve_name(host);
      finished(host, std::move(lookup), Clock::now());
    };
    const bool done = co_await runtime::spawn_blocking_for(kResolveBound, std::move(job));
    if (done) continue;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      Entry& entry = names_[host];
      // The job may have finished between the bound and this lock; in_flight is then false and
      // nothing is reported.
      first = entry.in_flight && !std::exchange(entry.reported_hung, true);
    }
    if (first)
      spdlog::warn("Look-up of cluster member {} takes longer than {} s; it keeps its last addresses for at most {} "
                   "min and is not asked again until the look-up returns",
                   host, kResolveBound.count(), kKeepWithoutAnswer.count());
  }
}

runtime::Task<void> member_address_task() {
  config::SettingsCell& cell = config::settings_cell();
  std::uint64_t seen = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    // Read before cell.get(), so a change between the two is at worst resolved twice, not missed.
    const std::uint64_t version = cell.version();
    const auto now = std::chrono::steady_clock::now();
    if (version != seen || now - last >= kResolvePeriod) {
      seen = version;
      // Taken before the refresh, so time spent on slow look-ups counts towards the period.
      last = now;
      co_await MemberAddresses::instance().refresh(cell.get());
    }
    co_await runtime::sleep_for(kSettingsLook);
  }
}

bool is_cluster_peer(const config::Settings& settings, address peer) {
  const address ip = normalized(peer);
  for (const MemberHost& member : member_hosts(settings)) {
    if (!member.loopback_admitted && ip.is_loopback()) continue;
    if (host_matches(member.host, ip)) return true;
  }
  return false;
}

bool is_node_at(const config::Settings& settings, std::string_view node_id, address peer) {
  const address ip = normalized(peer);
  for (const auto& server : settings.cluster_servers)
    if (server.id == node_id && host_matches(server.address, ip)) return true;
  return false;
}

}  // namespace pelorin::cluster
