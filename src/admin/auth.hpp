#pragma once
// Admin logins: the session map, the address allow-list, the slowing of repeated
// failed logins, and the login, logout and session check routes.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Slows guessing at the login, per party and for the whole server. A party is an
// IPv4 address or an IPv6 /64 (IPv4-mapped addresses count as their IPv4 address):
// every record below is kept per party.
//
// Per party: the first few failed logins within the window pass at full speed; after
// them every attempt waits, doubling up to a cap; a success clears the record.
// Attempts of one party go one at a time: while one is under way (its waits
// included) another is refused at once, so parallel attempts never share one wait,
// and a party has at most one attempt waiting for the server-wide turn.
//
// Server-wide: checked guesses are bounded however many parties take part, a burst,
// then one per interval. An attempt asks for a turn and waits in the turn queue;
// whenever a turn is free it goes to the waiting party whose last check is oldest (a
// party never checked first, equal ones in order of arrival), so the turns go round
// the waiting parties and a party that asks rarely is served next, whatever a crowd
// polling at any rate does. At most kMaxWaiting attempts wait: when the queue is
// full, a newcomer that would be served before the last one in the queue takes its
// place (that one is refused), any other is refused at once without taking
// anything. A waiting attempt is refused once it has waited kMaxServerWait.
//
// Parties that logged in successfully within a session's lifetime (at most
// kMaxTrusted, the oldest login gives way) keep their own rule only, so a crowd of
// guessing parties cannot lock the administrator out; with a file they are kept
// across restarts (address and wall-clock time of the last login, no secret).
//
// The failure table stays bounded: when it is full, records past the window go
// first, then those with the fewest failures. A record that is being slowed is never
// dropped; through the server-wide bound the table holds every record of a window.
//
// Concurrency: one mutex guards every table; a waiting attempt's coroutine sleeps
// until the next free turn or its deadline and then polls, and each poll hands the
// turns that are due to the best waiting parties, whoever polls. A ticket is ended
// by its owner (collected when granted or refused, or left when its wait is given
// up), never by anyone else.
class LoginThrottle : public std::enable_shared_from_this<LoginThrottle> {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;
  static constexpr unsigned kFreeFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kMaxDelay{16};
  static constexpr std::size_t kMaxAddresses = 10'000;
  static constexpr unsigned kServerBurst = 20;
  static constexpr std::chrono::milliseconds kServerInterval{1000};
  static constexpr std::chrono::seconds kMaxServerWait{10};
  static constexpr std::size_t kMaxWaiting = kMaxServerWait / kServerInterval;
  static constexpr std::size_t kMaxTrusted = 256;
  static constexpr std::size_t kMaxKnownFileSize = 64 * 1024;
  static_assert(kMaxAddresses > kServerBurst + kWindow / kServerInterval + kMaxTrusted,
                "every address that failed within a window fits the table");

  // In memory only.
  LoginThrottle() = default;
  // Keeps the parties that logged in in `known_file`, read here: a missing file is a
  // first start, a damaged one is logged and ignored.
  explicit LoginThrottle(std::filesystem::path known_file);

  // The party of a client address text: the IPv4 address, or the IPv6 /64 written as
  // "2001:db8:1:2::/64". A text that is no address stays as it is.
  static std::string party_of(std::string_view ip);

  // The turn of one attempt; ends when dropped.
  class Attempt {
   public:
    Attempt(std::shared_ptr<LoginThrottle> owner, std::string party)
        : owner_(std::move(owner)), party_(std::move(party)) {}
    Attempt(Attempt&&) = default;
    Attempt& operator=(Attempt&&) = default;
    ~Attempt();

   private:
    std::shared_ptr<LoginThrottle> owner_;
    std::string party_;
  };
  // nullopt while another attempt from the party of `ip` is under way.
  std::optional<Attempt> begin(const std::string& ip);

  // The wait of this party's own record.
  std::chrono::milliseconds delay_for(const std::string& ip, Clock::time_point now = Clock::now()) const;

  // The server-wide turn of one check.
  enum class Turn { granted, waiting, refused };
  struct Ticket {
    std::uint64_t id = 0;  // 0 unless waiting
    Turn turn = Turn::refused;
  };
  // Joins the turn queue; a party that logged in is granted at once.
  Ticket ask_turn(const std::string& ip, Clock::time_point now = Clock::now());
  // Where a waiting ticket stands; a granted or refused one is collected by this call.
  Turn poll_turn(std::uint64_t id, Clock::time_point now = Clock::now());
  // Gives a wait up (nothing when the ticket was collected already).
  void leave_turn(std::uint64_t id);
  // When the waiting ticket should poll again: the next free turn or its deadline.
  Clock::time_point next_poll(std::uint64_t id, Clock::time_point now = Clock::now()) const;
  std::size_t waiting() const;

  void failed(const std::string& ip, Clock::time_point now = Clock::now());
  void succeeded(const std::string& ip, Clock::time_point now = Clock::now());
  std::size_t recorded() const;
  // An address whose party logged in successfully within a session's lifetime: the
  // listener keeps room for it that strangers cannot take.
  bool known_address(const std::string& ip, Clock::time_point now = Clock::now()) const;

  // The file of the known parties; empty when kept in memory only.
  const std::filesystem::path& known_file() const { return known_file_; }
  // Rewrites the file (blocking work) with the parties known now; a failure is logged.
  void save_known() const;
  // The file's text for the parties known at `now`, newest first.
  std::string known_text(WallClock::time_point wall_now, Clock::time_point now = Clock::now()) const;
  // Adds the parties of a file's text that logged in within a session's lifetime
  // before `wall_now` (the newest kMaxTrusted); an entry that cannot be read is
  // skipped. The error when the text is no such file at all; then nothing is added.
  struct Loaded {
    std::size_t kept = 0;
    std::size_t skipped = 0;
  };
  std::expected<Loaded, std::string> load_known(std::string_view text, WallClock::time_point wall_now,
                                                Clock::time_point now = Clock::now());

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last;
  };
  struct Waiter {
    std::string party;
    Clock::time_point arrived;
    std::optional<Clock::time_point> last_checked;  // nullopt: never checked, as far as remembered
    Turn turn = Turn::waiting;
  };
  bool slowed_locked(const Record& r, Clock::time_point now) const;
  // False when the table is full of records that are being slowed.
  bool make_room_locked(Clock::time_point now);
  bool trusted_locked(const std::string& party, Clock::time_point now) const;
  void trust_locked(const std::string& party, Clock::time_point when);
  static bool served_before(const Waiter& a, std::uint64_t a_id, const Waiter& b, std::uint64_t b_id);
  Clock::time_point next_free_turn_locked(Clock::time_point now) const;
  // Refuses waits past their deadline, then hands every turn due at `now` out.
  void hand_out_locked(Clock::time_point now);
  void note_checked_locked(const std::string& party, Clock::time_point now);

  std::filesystem::path known_file_;
  mutable std::mutex save_mu_;  // one file rewrite at a time, each with the state at its start
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, unsigned> under_way_;  // parties with an attempt in progress
  std::unordered_map<std::string, Clock::time_point> trusted_;  // party -> its last successful login
  std::optional<Clock::time_point> next_turn_;  // when the server-wide budget is full again (virtual time)
  std::map<std::uint64_t, Waiter> tickets_;  // not yet collected; at most kMaxWaiting of them waiting
  std::size_t waiting_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::unordered_map<std::string, Clock::time_point> checked_;  // party -> its last server-wide check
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
