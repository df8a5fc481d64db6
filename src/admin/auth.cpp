/*
 * Decides who may use the admin API: it checks logins, keeps sessions, slows repeated failures and
 * filters guarded requests. A login passes the address list, a single slot per party, a delay for
 * earlier failures and a server-wide turn before its credentials are compared. Success clears the
 * failures, remembers the party and creates a session, which require_session later checks against
 * the live settings. Sessions and throttle tables live in memory, each behind a mutex; functions
 * ending in _locked expect the caller to hold it. Only the parties that logged in are also kept in
 * a file.
 */
#include "admin/auth.hpp"

#include <algorithm>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "config/file_io.hpp"
#include "db/database.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::admin {

namespace {

constexpr std::string_view kNotAuthenticated = "Not authenticated";
constexpr std::string_view kIpNotAllowed = "Access denied: IP not allowed";
constexpr std::string_view kCookieName = "session_id";

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The cookie attributes; Secure only where the browser reached us over TLS.
std::string session_cookie(std::string_view value, std::string_view max_age, bool secure) {
  std::string out = fmt::format("{}={}; Path=/; HttpOnly; Max-Age={}; SameSite=Strict", kCookieName, value, max_age);
  if (secure) out += "; Secure";
  return out;
}

http::Response success_with_cookie(std::string cookie) {
  http::Response r = json_reply(200, R"({"status":"success"})");
  r.headers.add("set-cookie", std::move(cookie));
  return no_store(std::move(r));
}

// With restrict_ip off the list is not consulted; with it on, an empty list lets nobody through.
bool ip_passes(const config::Settings& s, const http::Request& req) {
  return !s.restrict_ip || ip_allowed(s.allowed_ips, client_address(req));
}

// Leaves the turn queue when the wait ends in any way (a collected ticket is gone already).
class TicketHold {
 public:
  TicketHold(std::shared_ptr<LoginThrottle> throttle, std::uint64_t id) : throttle_(std::move(throttle)), id_(id) {}
  TicketHold(const TicketHold&) = delete;
  TicketHold& operator=(const TicketHold&) = delete;
  // Also runs when the coroutine is destroyed while it sleeps. Without it the abandoned ticket
  // would stay in the queue and could be granted a turn that nobody uses.
  ~TicketHold() { throttle_->leave_turn(id_); }

 private:
  std::shared_ptr<LoginThrottle> throttle_;
  std::uint64_t id_;
};

// Waits for the server-wide turn of one check; false when refused.
http::Task<bool> server_turn(std::shared_ptr<LoginThrottle> throttle, std::string ip) {
  using Turn = LoginThrottle::Turn;
  const LoginThrottle::Ticket ticket = throttle->ask_turn(ip);
  // A ticket settled at once has no entry in the queue, so it needs no hold.
  if (ticket.turn != Turn::waiting) co_return ticket.turn == Turn::granted;
  TicketHold hold(throttle, ticket.id);
  for (;;) {
    const auto now = LoginThrottle::Clock::now();
    const runtime::Duration wait = throttle->next_poll(ticket.id, now) - now;
    // next_poll names the earliest moment at which this ticket can change. The minimum of 1 ms
    // keeps a moment that has already come from turning the loop into a busy wait.
    co_await runtime::sleep_for(std::max<runtime::Duration>(wait, std::chrono::milliseconds(1)));
    const Turn turn = throttle->poll_turn(ticket.id);
    if (turn != Turn::waiting) co_return turn == Turn::granted;
  }
}

// Keeps the parties that logged in across a restart; the rewrite runs off the event loop.
http::Task<void> save_known(std::shared_ptr<LoginThrottle> throttle) {
  if (throttle->known_file().empty()) co_return;
  auto job = [throttle] { throttle->save_known(); };
  co_await runtime::spawn_blocking(std::move(job));
}

// A refusal before the comparison reveals nothing about the credentials and is not counted as a
// failure. `turn` lives until the coroutine ends, so a second attempt from the same party is
// refused during the delay and the wait instead of running beside it. `req` is read after the
// awaits and must outlive the task.
http::Task<http::Outcome> login(ApiContext ctx, const http::Request& req) {
  auto body = http::json_body<LoginRequest>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  // One snapshot serves the whole attempt. If the credentials are changed during the waits, a
  // session made from the old ones fails at its first check, because its digest no longer fits.
  const config::SettingsPtr settings = ctx.settings();
  const std::string ip = client_ip(req);
  if (!ip_passes(*settings, req)) {
    spdlog::debug("Login attempt denied for IP {}: not in allowed_ips", ip);
    co_return message_reply(403, kIpNotAllowed);
  }
  auto turn = ctx.login_throttle->begin(ip);
  if (!turn) {
    spdlog::debug("Login attempt from IP {} refused: another one from there is under way", ip);
    co_return message_reply(429, "Too many login attempts, try again later");
  }
  if (auto wait = ctx.login_throttle->delay_for(ip); wait.count() > 0) co_await runtime::sleep_for(wait);
  auto server_wait = server_turn(ctx.login_throttle, ip);
  if (!co_await std::move(server_wait)) {
    spdlog::debug("Login attempt from IP {} refused: the server checks no more login attempts for now", ip);
    co_return message_reply(429, "Too many login attempts, try again later");
  }
  // Both comparisons always run, so the reply time tells nothing about which one failed.
  const bool user_ok = viewer::constant_time_equals(body->username, settings->admin_username);
  const bool password_ok = viewer::constant_time_equals(body->password, settings->admin_password);
  if (!(user_ok && password_ok)) {
    ctx.login_throttle->failed(ip);
    spdlog::debug("Failed login attempt for user {} from IP {}", body->username, ip);
    co_await db::log_system(*ctx.state->db, "WARN", "Admin login failed from IP " + ip);
    co_return message_reply(401, "Invalid credentials");
  }
  ctx.login_throttle->succeeded(ip);
  co_await save_known(ctx.login_throttle);
  std::string id = ctx.sessions->create(*settings);
  spdlog::debug("Successful login for user {}", body->username);
  co_await db::log_system(*ctx.state->db, "INFO", "Admin login successful from IP " + ip);
  co_return success_with_cookie(session_cookie(id, "86400", req.secure));
}

http::Task<http::Outcome> logout(ApiContext ctx, const http::Request& req) {
  // A missing or unknown cookie is no error: the reply and the cleared cookie are the same.
  if (auto id = http::cookie(req, kCookieName)) ctx.sessions->end(*id);
  const std::string ip = client_ip(req);
  spdlog::debug("Logout request from IP {}", ip);
  co_await db::log_system(*ctx.state->db, "INFO", "Admin logout from IP " + ip);
  // Max-Age=0 makes the browser drop the cookie; name and path are those of the login's cookie, so
  // it is that one which goes.
  co_return success_with_cookie(session_cookie("", "0", req.secure));
}

// The same two checks as in require_session, but with a plain yes or no in place of a refusal
// text.
bool authenticated(const ApiContext& ctx, const http::Request& req) {
  const config::SettingsPtr settings = ctx.settings();
  if (!ip_passes(*settings, req)) return false;
  auto id = http::cookie(req, kCookieName);
  return id && ctx.sessions->valid(*id, *settings);
}

}  // namespace

// Lets a session remember the credentials it was made under without holding their text. User "ab"
// with password "c" hashes 2:abc, user "a" with password "bc" hashes 1:abc.
CredentialsDigest credentials_digest(const config::Settings& s) {
  // Length-prefixed, so "ab"+"c" and "a"+"bc" differ.
  std::string input = fmt::format("{}:{}{}", s.admin_username.size(), s.admin_username, s.admin_password);
  CredentialsDigest out{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
  return out;
}

// ---- ADMIN_SESSIONS ----

std::string AdminSessions::create(const config::Settings& s, Clock::time_point now) {
  std::string id = viewer::new_uuid_v4();
  std::lock_guard lock(mu_);
  // Entries are added only here, so sweeping now keeps sessions that nobody returns to from piling
  // up.
  prune_locked(now);
  entries_.insert_or_assign(id, Entry{now, credentials_digest(s)});
  return id;
}

// The lifetime counts from creation and is not extended by use. An entry that is too old or made
// under other credentials is erased at once, so setting the old password again does not revive a
// session refused in between.
bool AdminSessions::valid(std::string_view id, const config::Settings& s, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (now - it->second.issued < kAdminSessionLifetime && it->second.credentials == credentials_digest(s)) return true;
  entries_.erase(it);
  return false;
}

void AdminSessions::end(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::size_t AdminSessions::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void AdminSessions::prune_locked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.issued >= kAdminSessionLifetime; });
}

// Each caller gets the same table, so a session created through one context is valid through
// another.
std::shared_ptr<AdminSessions> admin_sessions() {
  static const auto sessions = std::make_shared<AdminSessions>();
  return sessions;
}

// ---- failed-login slowing ----

namespace {

// The canonical text of a party as the known-parties file holds it, or nullopt.
std::optional<std::string> read_party(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  const std::string_view address = text.ends_with("/64") ? text.substr(0, text.size() - 3) : text;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::nullopt;
  std::string party = LoginThrottle::party_of(address);
  if (party != text) return std::nullopt;  // not in the form the file is written in
  return party;
}

}  // namespace

// The unit the throttle counts by: a whole IPv4 address, or the first 8 bytes of an IPv6 one,
// since a single host can usually choose freely among the addresses of its /64. 2001:db8::1 and
// 2001:db8::2 both give 2001:db8::/64. Text that is no address is its own party.
std::string LoginThrottle::party_of(std::string_view ip) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  const auto plain = unmapped(a);
  if (plain.is_v4()) return plain.to_string();
  auto bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// An empty path turns the keeping of known parties off. A file that cannot be read or parsed costs
// only a warning, and the throttle then starts with none.
LoginThrottle::LoginThrottle(std::filesystem::path known_file) : known_file_(std::move(known_file)) {
  if (known_file_.empty()) return;
  config::remove_rewrite_leftovers(known_file_);
  std::error_code ec;
  if (std::filesystem::symlink_status(known_file_, ec).type() == std::filesystem::file_type::not_found) return;  // first start
  auto text = config::read_text_file(known_file_, kMaxKnownFileSize);
  if (!text) {
    spdlog::warn("Ignoring the known admin addresses in {}: {}", known_file_.string(), text.error().text);
    return;
  }
  auto loaded = load_known(*text, WallClock::now());
  if (!loaded) {
    spdlog::warn("Ignoring the known admin addresses in {}: {}", known_file_.string(), loaded.error());
    return;
  }
  if (loaded->skipped > 0)
    spdlog::warn("Skipped {} unreadable entries of the known admin addresses in {}", loaded->skipped,
                 known_file_.string());
  spdlog::debug("Known admin addresses from {}: {}", known_file_.string(), loaded->kept);
}

// Claims the party's only slot; when emplace finds it taken, the attempt is refused. The Attempt
// holds a shared reference to the throttle, which must therefore be owned by a shared_ptr.
std::optional<LoginThrottle::Attempt> LoginThrottle::begin(const std::string& ip) {
  std::string party = party_of(ip);
  std::lock_guard lock(mu_);
  if (!under_way_.emplace(party, 1).second) return std::nullopt;
  return Attempt(shared_from_this(), std::move(party));
}

LoginThrottle::Attempt::~Attempt() {
  // A moved-from Attempt has no owner and must not free the slot that its successor still holds.
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->under_way_.erase(party_);
}

std::chrono::milliseconds LoginThrottle::delay_for(const std::string& ip, Clock::time_point now) const {
  const std::string party = party_of(ip);
  std::lock_guard lock(mu_);
  auto it = records_.find(party);
  if (it == records_.end() || !slowed_locked(it->second, now)) return {};
  // The wait is 1 s at kFreeFailures failures, then 2, 4, 8 and 16 s for the next four, unless
  // kMaxDelay cuts it earlier. The subtraction cannot wrap, because slowed_locked has already
  // required at least kFreeFailures.
  const unsigned doublings = std::min(it->second.failures - kFreeFailures, 4u);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1u << doublings), kMaxDelay);
}

// The window runs from the latest failure, so each further one prolongs the slowing.
bool LoginThrottle::slowed_locked(const Record& r, Clock::time_point now) const {
  return now - r.last < kWindow && r.failures >= kFreeFailures;
}

bool LoginThrottle::trusted_locked(const std::string& party, Clock::time_point now) const {
  const auto it = trusted_.find(party);
  return it != trusted_.end() && now - it->second < kAdminSessionLifetime;
}

bool LoginThrottle::known_address(const std::string& ip, Clock::time_point now) const {
  const std::string party = party_of(ip);
  std::lock_guard lock(mu_);
  return trusted_locked(party, now);
}

// ---- the server-wide turn queue ----

bool LoginThrottle::served_before(const Waiter& a, std::uint64_t a_id, const Waiter& b, std::uint64_t b_id) {
  // Parties without a remembered check come first, then the one checked longest ago, then the
  // earlier arrival. A party that keeps asking thus falls behind the others. Ticket ids are
  // unique, so two waiters do not tie.
  if (a.last_checked != b.last_checked) {
    if (!a.last_checked) return true;
    if (!b.last_checked) return false;
    return *a.last_checked < *b.last_checked;
  }
  if (a.arrived != b.arrived) return a.arrived < b.arrived;
  return a_id < b_id;
}

LoginThrottle::Clock::time_point LoginThrottle::next_free_turn_locked(Clock::time_point now) const {
  // The budget as a virtual clock: each check moves it one interval on; a burst may
  // run that far ahead of now before anyone waits.
  const auto tolerance = kServerInterval * (kServerBurst - 1);
  // After a quiet time the clock is pulled up to now, so unused turns do not add up beyond one
  // burst. With an interval of 1 s and a burst of 3, say, the tolerance is 2 s: three checks at
  // time 0 move the clock to 3, and the fourth is free at 3 - 2 = 1.
  const Clock::time_point next = next_turn_ ? std::max(*next_turn_, now) : now;
  return std::max(next - tolerance, now);
}

void LoginThrottle::note_checked_locked(const std::string& party, Clock::time_point now) {
  // A party already listed is overwritten and needs no room. For a new one the checks older than
  // kWindow go first, and the oldest remaining one only if the table is still full.
  if (!checked_.contains(party) && checked_.size() >= kMaxAddresses) {
    std::erase_if(checked_, [&](const auto& c) { return now - c.second >= kWindow; });
    // Forgetting the oldest check moves that party forward once: the least harm.
    if (checked_.size() >= kMaxAddresses)
      checked_.erase(std::ranges::min_element(checked_, {}, [](const auto& c) { return c.second; }));
  }
  checked_.insert_or_assign(party, now);
}

// Settles tickets in two steps: those that waited longer than kMaxServerWait are refused, then
// each free turn goes to the first in order. Asking and polling call it, so no timer drives the
// queue. Settled tickets stay in the table until their owner collects or leaves them.
void LoginThrottle::hand_out_locked(Clock::time_point now) {
  if (waiting_ == 0) return;
  for (auto& [id, w] : tickets_) {
    if (w.turn == Turn::waiting && now - w.arrived > kMaxServerWait) {
      w.turn = Turn::refused;
      --waiting_;
    }
  }
  while (waiting_ > 0 && next_free_turn_locked(now) <= now) {
    auto best = tickets_.end();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
      if (it->second.turn != Turn::waiting) continue;
      if (best == tickets_.end() || served_before(it->second, it->first, best->second, best->first)) best = it;
    }
    // `best` is a real entry here because waiting_ equals the number of tickets still marked
    // waiting. Code that changes or removes such a ticket must adjust the count, or this would
    // dereference end().
    best->second.turn = Turn::granted;
    --waiting_;
    note_checked_locked(best->second.party, now);
    next_turn_ = (next_turn_ ? std::max(*next_turn_, now) : now) + kServerInterval;
  }
}

LoginThrottle::Ticket LoginThrottle::ask_turn(const std::string& ip, Clock::time_point now) {
  std::string party = party_of(ip);
  std::lock_guard lock(mu_);
  if (auto it = trusted_.find(party); it != trusted_.end()) {
    // A party that logged in within the session lifetime skips the queue and does not move the
    // budget clock, so a queue filled from elsewhere does not hold it up.
    if (now - it->second < kAdminSessionLifetime) return Ticket{.turn = Turn::granted};
    trusted_.erase(it);
  }
  // Settled first, so that waiters whose time is over do not count towards kMaxWaiting.
  hand_out_locked(now);
  Waiter w{.party = std::move(party), .arrived = now};
  if (auto c = checked_.find(w.party); c != checked_.end()) w.last_checked = c->second;
  const std::uint64_t id = next_ticket_++;
  if (waiting_ >= kMaxWaiting) {
    // In a full queue the newcomer takes the place of the waiter that would be served last, but
    // only if it would itself be served before that one. The displaced owner finds the refusal at
    // its next poll.
    auto last = tickets_.end();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
      if (it->second.turn != Turn::waiting) continue;
      if (last == tickets_.end() || served_before(last->second, last->first, it->second, it->first)) last = it;
    }
    if (!served_before(w, id, last->second, last->first)) return Ticket{.turn = Turn::refused};
    last->second.turn = Turn::refused;
    --waiting_;
  }
  tickets_.emplace(id, std::move(w));
  ++waiting_;
  hand_out_locked(now);
  // The second hand-out may have granted the newcomer a turn at once. Its entry is then removed
  // here, as the caller gets no id to collect it with.
  auto it = tickets_.find(id);
  if (it->second.turn == Turn::waiting) return Ticket{.id = id, .turn = Turn::waiting};
  const Turn turn = it->second.turn;
  tickets_.erase(it);
  return Ticket{.turn = turn};
}

// A settled answer can be collected once: it leaves the table with this call, and an id no longer
// there reads as refused.
LoginThrottle::Turn LoginThrottle::poll_turn(std::uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  hand_out_locked(now);
  auto it = tickets_.find(id);
  if (it == tickets_.end()) return Turn::refused;
  const Turn turn = it->second.turn;
  if (turn != Turn::waiting) tickets_.erase(it);
  return turn;
}

void LoginThrottle::leave_turn(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(id);
  if (it == tickets_.end()) return;
  // A granted or refused ticket was taken off the count when it was settled; doing so again would
  // unbalance it.
  if (it->second.turn == Turn::waiting) --waiting_;
  tickets_.erase(it);
}

LoginThrottle::Clock::time_point LoginThrottle::next_poll(std::uint64_t id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(id);
  if (it == tickets_.end() || it->second.turn != Turn::waiting) return now;
  // Whichever comes first: a free turn or the end of this ticket's wait. At exactly that end the
  // ticket is not yet refused, since hand_out_locked tests with `>`, so one more short sleep can
  // follow.
  return std::min(next_free_turn_locked(now), it->second.arrived + kMaxServerWait);
}

std::size_t LoginThrottle::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// ---- the failure table and the known parties ----

bool LoginThrottle::make_room_locked(Clock::time_point now) {
  if (records_.size() < kMaxAddresses) return true;
  std::erase_if(records_, [&](const auto& r) { return now - r.second.last >= kWindow; });
  if (records_.size() < kMaxAddresses) return true;
  auto victim = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    // A slowed party is passed over, since forgetting its record would lift its delay. Among the
    // others the one with the fewest failures goes, and on a tie the one that failed longest ago.
    if (slowed_locked(it->second, now)) continue;
    if (victim == records_.end() || it->second.failures < victim->second.failures ||
        (it->second.failures == victim->second.failures && it->second.last < victim->second.last))
      victim = it;
  }
  if (victim == records_.end()) return false;
  records_.erase(victim);
  return true;
}

void LoginThrottle::failed(const std::string& ip, Clock::time_point now) {
  const std::string party = party_of(ip);
  std::lock_guard lock(mu_);
  auto it = records_.find(party);
  if (it == records_.end()) {
    // A table full of slowed parties leaves a new one to the server-wide bound alone.
    if (!make_room_locked(now)) return;
    it = records_.emplace(party, Record{}).first;
  } else if (now - it->second.last >= kWindow) {
    // The earlier streak has run out, so this failure counts as the first of a new one.
    it->second.failures = 0;
  }
  ++it->second.failures;
  it->second.last = now;
}

void LoginThrottle::trust_locked(const std::string& party, Clock::time_point when) {
  if (auto it = trusted_.find(party); it != trusted_.end()) {
    // The time only moves forward, so an older login cannot shorten what a later one gave.
    it->second = std::max(it->second, when);
    return;
  }
  if (trusted_.size() >= kMaxTrusted) {
    auto oldest = std::ranges::min_element(trusted_, {}, [](const auto& t) { return t.second; });
    // A full table keeps the latest logins: a party no newer than the oldest entry is not taken
    // in.
    if (oldest->second >= when) return;
    trusted_.erase(oldest);
  }
  trusted_.emplace(party, when);
}

void LoginThrottle::succeeded(const std::string& ip, Clock::time_point now) {
  const std::string party = party_of(ip);
  std::lock_guard lock(mu_);
  // The party starts again with no failures, so its next mistake meets no delay from before.
  records_.erase(party);
  std::erase_if(trusted_, [&](const auto& t) { return now - t.second >= kAdminSessionLifetime; });
  trust_locked(party, now);
}

std::size_t LoginThrottle::recorded() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

// Both arguments must be the same moment on the two clocks: a login 60 s before `now` is written
// as wall_now minus 60 s.
std::string LoginThrottle::known_text(WallClock::time_point wall_now, Clock::time_point now) const {
  std::vector<std::pair<std::string, Clock::time_point>> known;
  {
    // Only the copying needs the lock; sorting and building the JSON go on without holding up
    // logins.
    std::lock_guard lock(mu_);
    for (const auto& [party, when] : trusted_)
      if (now - when < kAdminSessionLifetime) known.emplace_back(party, when);
  }
  std::ranges::sort(known, [](const auto& a, const auto& b) { return a.second > b.second; });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [party, when] : known) {
    // steady_clock does not survive a restart: the file holds wall-clock seconds.
    const auto wall = wall_now - std::chrono::duration_cast<WallClock::duration>(now - when);
    list.push_back({{"address", party},
                    {"last_login", std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count()}});
  }
  return nlohmann::json{{"addresses", std::move(list)}}.dump(1) + "\n";
}

// A fault of the whole text returns an error and leaves the table as it was. A bad entry is only
// counted in `skipped`, and one whose lifetime is over is dropped without being counted.
std::expected<LoginThrottle::Loaded, std::string> LoginThrottle::load_known(std::string_view text,
                                                                            WallClock::time_point wall_now,
                                                                            Clock::time_point now) {
  if (text.size() > kMaxKnownFileSize) return std::unexpected(fmt::format("larger than {} bytes", kMaxKnownFileSize));
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!doc.is_object() || !doc.contains("addresses") || !doc["addresses"].is_array())
    return std::unexpected(std::string("no list of addresses"));
  Loaded out;
  std::vector<std::pair<std::string, Clock::time_point>> read;
  const auto wall_seconds = std::chrono::duration_cast<std::chrono::seconds>(wall_now.time_since_epoch()).count();
  for (const auto& entry : doc["addresses"]) {
    std::optional<std::string> party;
    if (entry.is_object() && entry.contains("address") && entry["address"].is_string())
      party = read_party(entry["address"].get_ref<const std::string&>());
    if (!party || !entry.contains("last_login") || !entry["last_login"].is_number_integer()) {
      ++out.skipped;
      continue;
    }
    const std::int64_t last = entry["last_login"].get<std::int64_t>();
    // `last` stands alone in the comparison because subtracting a hugely negative number from the
    // file could overflow. Past this line the age is below the lifetime: at wall time 1000, a
    // login at 900 is 100 s old.
    if (last <= wall_seconds - kAdminSessionLifetime.count()) continue;  // ended
    // A login in the future (the clock was set back) counts as one now.
    const auto age = std::chrono::seconds(last >= wall_seconds ? 0 : wall_seconds - last);
    read.emplace_back(std::move(*party), now - age);
  }
  // Newest first, so the limit keeps the latest logins, and a party listed twice keeps its later
  // time while the second entry is passed over.
  std::ranges::sort(read, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::lock_guard lock(mu_);
  for (const auto& [party, when] : read) {
    if (out.kept >= kMaxTrusted) break;
    if (trusted_.contains(party)) continue;
    trust_locked(party, when);
    ++out.kept;
  }
  return out;
}

void LoginThrottle::save_known() const {
  if (known_file_.empty()) return;
  // Held over both the making of the text and the write, so of two saves at once the later cannot
  // be overwritten by an older list. The table's own mutex is taken only inside known_text, not
  // during the write.
  std::lock_guard lock(save_mu_);
  const std::string text = known_text(WallClock::now());
  if (auto written = config::write_file_atomic(known_file_, text, 0600); !written)
    spdlog::warn("Failed to save the known admin addresses to {}: {}", known_file_.string(), written.error());
}

// ---- address allow-list ----

bool ip_allowed(const std::vector<std::string>& allowed_ips, const boost::asio::ip::address& client) {
  const auto who = unmapped(client);
  for (const auto& entry : allowed_ips) {
    boost::system::error_code ec;
    auto listed = boost::asio::ip::make_address(entry, ec);
    if (ec) continue;
    if (unmapped(listed) == who) return true;
  }
  return false;
}

// ---- the session filter and the routes ----

std::optional<http::Rejection> require_session(const ApiContext& ctx, const http::Request& req) {
  const config::SettingsPtr settings = ctx.settings();
  // Checked before the cookie, so a client outside the list gets the same refusal whether its
  // session is valid or not.
  if (!ip_passes(*settings, req)) return http::Rejection::custom(std::string(kIpNotAllowed));
  auto id = http::cookie(req, kCookieName);
  if (!id || !ctx.sessions->valid(*id, *settings)) return http::Rejection::custom(std::string(kNotAuthenticated));
  return std::nullopt;
}

http::Route login_route(const ApiContext& ctx) {
  // Not behind the session filter, since this is where a session comes from. login takes the
  // context by value, so its task does not depend on the lambda's copy.
  return route("POST", "/api/auth", [ctx](const http::Request& req, Params) { return login(ctx, req); });
}

http::Route logout_route(const ApiContext& ctx) {
  // Also without the filter, so a browser whose session has ended can still have its cookie
  // cleared.
  return route("POST", "/api/logout", [ctx](const http::Request& req, Params) { return logout(ctx, req); });
}

http::Route check_auth_route(const ApiContext& ctx) {
  return route("GET", "/api/check_auth", [ctx](const http::Request& req, Params) -> http::Task<http::Outcome> {
    co_return json_reply(200, authenticated(ctx, req) ? R"({"authenticated":true})" : R"({"authenticated":false})");
  });
}

}  // namespace pelorin::admin
