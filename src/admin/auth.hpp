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
//
// Checked guesses are bounded for the whole server as well, however many addresses
// take part: a burst, then one per interval. An attempt takes the next free turn and
// waits for it; one whose turn is further off than kMaxServerWait is refused
// unchecked. Addresses that logged in successfully within a session's lifetime keep
// their own rule only, so a crowd of guessing addresses cannot lock the administrator
// out.
//
// The address table stays bounded: when it is full, records past the window go
// first, then those with the fewest failures. A record that is being slowed is never
// dropped; through the server-wide bound the table holds every record of a window.
class LoginThrottle : public std::enable_shared_from_this<LoginThrottle> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kFreeFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kMaxDelay{16};
  static constexpr std::size_t kMaxAddresses = 10'000;
  static constexpr unsigned kServerBurst = 20;
  static constexpr std::chrono::milliseconds kServerInterval{1000};
  static constexpr std::chrono::seconds kMaxServerWait{10};
  static constexpr std::size_t kMaxTrusted = 256;
  static_assert(kMaxAddresses > kServerBurst + kWindow / kServerInterval + kMaxTrusted,
                "every address that failed within a window fits the table");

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

  // The wait of this address's own record.
  std::chrono::milliseconds delay_for(const std::string& ip, Clock::time_point now = Clock::now()) const;
  // Takes the server-wide turn of one check: how long to wait for it, or nullopt
  // (nothing taken) when it is further off than kMaxServerWait.
  std::optional<std::chrono::milliseconds> server_turn(const std::string& ip, Clock::time_point now = Clock::now());
  void failed(const std::string& ip, Clock::time_point now = Clock::now());
  void succeeded(const std::string& ip, Clock::time_point now = Clock::now());
  std::size_t recorded() const;
  // An address that logged in successfully within a session's lifetime: the listener
  // keeps room for it that strangers cannot take.
  bool known_address(const std::string& ip, Clock::time_point now = Clock::now()) const;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last;
  };
  bool slowed_locked(const Record& r, Clock::time_point now) const;
  // False when the table is full of records that are being slowed.
  bool make_room_locked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, unsigned> under_way_;  // addresses with an attempt in progress
  std::unordered_map<std::string, Clock::time_point> trusted_;  // address -> its last successful login
  std::optional<Clock::time_point> next_turn_;  // when the server-wide budget is full again (virtual time)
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
