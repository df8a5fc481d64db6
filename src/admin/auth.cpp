#include "admin/auth.hpp"

#include <algorithm>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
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

bool ip_passes(const config::Settings& s, const http::Request& req) {
  return !s.restrict_ip || ip_allowed(s.allowed_ips, client_address(req));
}

http::Task<http::Outcome> login(ApiContext ctx, const http::Request& req) {
  auto body = http::json_body<LoginRequest>(req);
  if (!body) co_return http::reject(std::move(body.error()));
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
  const auto server_wait = ctx.login_throttle->server_turn(ip);
  if (!server_wait) {
    spdlog::debug("Login attempt from IP {} refused: the server checks no more login attempts for now", ip);
    co_return message_reply(429, "Too many login attempts, try again later");
  }
  if (server_wait->count() > 0) co_await runtime::sleep_for(*server_wait);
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
  std::string id = ctx.sessions->create(*settings);
  spdlog::debug("Successful login for user {}", body->username);
  co_await db::log_system(*ctx.state->db, "INFO", "Admin login successful from IP " + ip);
  co_return success_with_cookie(session_cookie(id, "86400", req.secure));
}

http::Task<http::Outcome> logout(ApiContext ctx, const http::Request& req) {
  if (auto id = http::cookie(req, kCookieName)) ctx.sessions->end(*id);
  const std::string ip = client_ip(req);
  spdlog::debug("Logout request from IP {}", ip);
  co_await db::log_system(*ctx.state->db, "INFO", "Admin logout from IP " + ip);
  co_return success_with_cookie(session_cookie("", "0", req.secure));
}

bool authenticated(const ApiContext& ctx, const http::Request& req) {
  const config::SettingsPtr settings = ctx.settings();
  if (!ip_passes(*settings, req)) return false;
  auto id = http::cookie(req, kCookieName);
  return id && ctx.sessions->valid(*id, *settings);
}

}  // namespace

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
  prune_locked(now);
  entries_.insert_or_assign(id, Entry{now, credentials_digest(s)});
  return id;
}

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

std::shared_ptr<AdminSessions> admin_sessions() {
  static const auto sessions = std::make_shared<AdminSessions>();
  return sessions;
}

// ---- failed-login slowing ----

std::optional<LoginThrottle::Attempt> LoginThrottle::begin(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (!under_way_.emplace(ip, 1).second) return std::nullopt;
  return Attempt(shared_from_this(), ip);
}

LoginThrottle::Attempt::~Attempt() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->under_way_.erase(ip_);
}

std::chrono::milliseconds LoginThrottle::delay_for(const std::string& ip, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it == records_.end() || !slowed_locked(it->second, now)) return {};
  const unsigned doublings = std::min(it->second.failures - kFreeFailures, 4u);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1u << doublings), kMaxDelay);
}

bool LoginThrottle::slowed_locked(const Record& r, Clock::time_point now) const {
  return now - r.last < kWindow && r.failures >= kFreeFailures;
}

bool LoginThrottle::known_address(const std::string& ip, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = trusted_.find(ip);
  return it != trusted_.end() && now - it->second < kAdminSessionLifetime;
}

std::optional<std::chrono::milliseconds> LoginThrottle::server_turn(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = trusted_.find(ip); it != trusted_.end()) {
    if (now - it->second < kAdminSessionLifetime) return std::chrono::milliseconds{0};
    trusted_.erase(it);
  }
  // The budget as a virtual clock: each check moves it one interval on; a burst may
  // run that far ahead of now before anyone waits.
  const auto tolerance = kServerInterval * (kServerBurst - 1);
  const Clock::time_point next = next_turn_ ? std::max(*next_turn_, now) : now;
  const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next - tolerance - now),
                             std::chrono::milliseconds{0});
  if (wait > kMaxServerWait) return std::nullopt;
  next_turn_ = next + kServerInterval;
  return wait;
}

bool LoginThrottle::make_room_locked(Clock::time_point now) {
  if (records_.size() < kMaxAddresses) return true;
  std::erase_if(records_, [&](const auto& r) { return now - r.second.last >= kWindow; });
  if (records_.size() < kMaxAddresses) return true;
  auto victim = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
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
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it == records_.end()) {
    // A table full of slowed addresses leaves a new one to the server-wide bound alone.
    if (!make_room_locked(now)) return;
    it = records_.emplace(ip, Record{}).first;
  } else if (now - it->second.last >= kWindow) {
    it->second.failures = 0;
  }
  ++it->second.failures;
  it->second.last = now;
}

void LoginThrottle::succeeded(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  records_.erase(ip);
  if (!trusted_.contains(ip) && trusted_.size() >= kMaxTrusted) {
    std::erase_if(trusted_, [&](const auto& t) { return now - t.second >= kAdminSessionLifetime; });
    if (trusted_.size() >= kMaxTrusted) trusted_.erase(std::ranges::min_element(trusted_, {}, [](const auto& t) { return t.second; }));
  }
  trusted_.insert_or_assign(ip, now);
}

std::size_t LoginThrottle::recorded() const {
  std::lock_guard lock(mu_);
  return records_.size();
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
  if (!ip_passes(*settings, req)) return http::Rejection::custom(std::string(kIpNotAllowed));
  auto id = http::cookie(req, kCookieName);
  if (!id || !ctx.sessions->valid(*id, *settings)) return http::Rejection::custom(std::string(kNotAuthenticated));
  return std::nullopt;
}

http::Route login_route(const ApiContext& ctx) {
  return route("POST", "/api/auth", [ctx](const http::Request& req, Params) { return login(ctx, req); });
}

http::Route logout_route(const ApiContext& ctx) {
  return route("POST", "/api/logout", [ctx](const http::Request& req, Params) { return logout(ctx, req); });
}

http::Route check_auth_route(const ApiContext& ctx) {
  return route("GET", "/api/check_auth", [ctx](const http::Request& req, Params) -> http::Task<http::Outcome> {
    co_return json_reply(200, authenticated(ctx, req) ? R"({"authenticated":true})" : R"({"authenticated":false})");
  });
}

}  // namespace pelorin::admin
