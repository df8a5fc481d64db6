#pragma once
// Admin logins: the session map, the address allow-list, the slowing of repeated
// failed logins, and the login, logout and session check routes.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/api.hpp"

namespace pelorin::admin {

inline constexpr std::chrono::seconds kAdminSessionLifetime{86'400};

// SHA-256 of the admin user name and password: a session belongs to the
// credentials it was issued for and ends when they change.
using CredentialsDigest = std::array<unsigned char, 32>;
CredentialsDigest credentials_digest(const config::Settings& s);

// ADMIN_SESSIONS: session id -> when it was issued, for which credentials.
class AdminSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // A new random id (version-4 UUID text), valid for the lifetime from `now`.
  std::string create(const config::Settings& s, Clock::time_point now = Clock::now());
  // Held, younger than the lifetime and issued for the current credentials; an entry
  // found invalid is removed.
  bool valid(std::string_view id, const config::Settings& s, Clock::time_point now = Clock::now());
  void end(std::string_view id);
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point issued;
    CredentialsDigest credentials;
  };
  void prune_locked(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide session map of the server.
std::shared_ptr<AdminSessions> admin_sessions();

// Counts failed logins per client address. The first few within the window pass at
// full speed; after them every login attempt from that address waits, doubling up to
// a cap. A success clears the address. Attempts from one address go one at a time:
// while one is under way (its wait included) another is refused, so parallel
// attempts never share one wait and the guess rate stays bounded.
class LoginThrottle : public std::enable_shared_from_this<LoginThrottle> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kFreeFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kMaxDelay{16};
  static constexpr std::size_t kMaxAddresses = 10'000;

  // The turn of one attempt; ends when dropped.
  class Attempt {
   public:
    Attempt(std::shared_ptr<LoginThrottle> owner, std::string ip) : owner_(std::move(owner)), ip_(std::move(ip)) {}
    Attempt(Attempt&&) = default;
    Attempt& operator=(Attempt&&) = default;
    ~Attempt();

   private:
    std::shared_ptr<LoginThrottle> owner_;
    std::string ip_;
  };
  // nullopt while another attempt from `ip` is under way.
  std::optional<Attempt> begin(const std::string& ip);

  std::chrono::milliseconds delay_for(const std::string& ip, Clock::time_point now = Clock::now()) const;
  void failed(const std::string& ip, Clock::time_point now = Clock::now());
  void succeeded(const std::string& ip);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, unsigned> under_way_;  // addresses with an attempt in progress
};

// restrict_ip: the client passes when an entry of allowed_ips that reads as an IPv4
// or IPv6 address names it. IPv4-mapped IPv6 addresses, on either side, count as
// their IPv4 address. Entries that are no address never match.
bool ip_allowed(const std::vector<std::string>& allowed_ips, const boost::asio::ip::address& client);

struct LoginRequest {
  std::string username;
  std::string password;
};

// POST /api/auth, POST /api/logout, GET /api/check_auth.
http::Route login_route(const ApiContext& ctx);
http::Route logout_route(const ApiContext& ctx);
http::Route check_auth_route(const ApiContext& ctx);

}  // namespace pelorin::admin

template <>
struct pelorin::runtime::json::Record<pelorin::admin::LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::make_tuple(field("username", &pelorin::admin::LoginRequest::username),
                                                 field("password", &pelorin::admin::LoginRequest::password));
};
