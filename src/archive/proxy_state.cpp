/*
 * Keeps the proxy's viewer sessions and the numbered segments each one has handed out, so that a
 * local segment name leads back to its source name. Three maps work together under mu_: sessions_
 * by request key, numbered_ by session id, and names_ by stream, local name and token. open
 * returns the session id that add_mapping takes; find turns a name into a SegmentRef, which
 * source_name and cleanup_old_mappings then resolve. The methods lock mu_ themselves, while the
 * helpers ending in _locked expect it to be held already. The free functions at the end tie
 * session cleanup to the segment cache.
 */
#include "archive/proxy_state.hpp"

#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/text.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::archive {

namespace {

// An idle session expires after more than 60 seconds, so one idle for exactly 60 is kept.
constexpr std::int64_t kSessionIdleSeconds = 60;
constexpr std::int64_t kDefaultDuration = 60;
constexpr std::uint64_t kKeptBehind = 10;
constexpr std::size_t kMaxEntries = 40;
constexpr std::uint64_t kMaxBytes = 104857600;

std::string clock_text(const std::optional<ProxySessions::Clock::time_point>& t) {
  if (!t) return "None";
  // Rounded down to whole seconds, because %S would otherwise print the fraction too.
  return fmt::format("{:%H:%M:%S}", std::chrono::floor<std::chrono::seconds>(*t));
}

}  // namespace

ProxySessions::Opened ProxySessions::open(std::string_view stream, std::string_view token,
                                          std::string_view masked_token, std::int64_t start,
                                          std::string_view duration) {
  // A duration that is not a decimal number counts as 60 seconds: start 1000 with "abc" ends at
  // 1060. The key and the session still carry the text as it was given.
  const std::int64_t seconds = runtime::parse_decimal_i64(duration).value_or(kDefaultDuration);
  std::int64_t end = 0;
  // A sum outside the 64-bit range is clamped to the end it ran past: the minimum for a negative
  // duration, the maximum otherwise.
  if (__builtin_add_overflow(start, seconds, &end)) end = seconds < 0 ? INT64_MIN : INT64_MAX;
  const auto t = now();
  const std::int64_t unix_now = runtime::unix_seconds(t);
  Session s;
  // The key names the request and the id adds the opening second, so reopening the same request
  // later replaces the session under its key but gets a new id. The log id has the same shape with
  // the masked token, which keeps the real one out of the log.
  const std::string key = fmt::format("{}:{}:{}:{}", stream, token, start, duration);
  s.session_id = fmt::format("{}_{}", key, unix_now);
  s.log_id = fmt::format("{}:{}:{}:{}_{}", stream, masked_token, start, duration, unix_now);
  s.stream_name = std::string(stream);
  s.token = std::string(token);
  s.duration = std::string(duration);
  s.start_time = start;
  s.end_time = end;
  s.created_at = t;
  s.last_accessed = t;
  // Copied before s is moved into sessions_ below.
  Opened opened{s.session_id, s.log_id};
  std::lock_guard lock(mu_);
  // Two playlist requests of one key in the same second get the same id: the older
  // one's numbers go with it, never mix with the new ones.
  drop_session_locked(key);
  if (auto it = numbered_.find(s.session_id); it != numbered_.end()) {
    for (auto& [n, m] : it->second.mappings) erase_name_locked(it->second, m, s.session_id);
    numbered_.erase(it);
  }
  // Numbering starts at 1, which leaves 0 free for add_mapping to report an unknown session.
  numbered_.emplace(s.session_id, Numbered{std::string(stream), std::string(token), s.log_id, 1, {}});
  spdlog::debug("Created new session: {} for stream: {}, token: {}, start: {}, duration: {}", s.log_id, stream,
                masked_token, start, duration);
  sessions_.insert_or_assign(key, std::move(s));
  return opened;
}

void ProxySessions::erase_name_locked(const Numbered& owner, const Mapping& m, const std::string& session_id) {
  auto it = names_.find(NameKey{owner.stream, m.local_name, owner.token});
  // A newer session of the same viewer may own the name by now.
  if (it != names_.end() && it->second.session_id == session_id) names_.erase(it);
}

// Removes a session together with its numbers and names; an unknown key does nothing. The caller
// holds mu_. The session itself is erased last because the log lines in the loop still read its
// log_id.
void ProxySessions::drop_session_locked(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  const std::string id = it->second.session_id;
  if (auto n = numbered_.find(id); n != numbered_.end()) {
    for (auto& [number, m] : n->second.mappings) {
      erase_name_locked(n->second, m, id);
      spdlog::debug("Removed mapping for segment number: {} in session: {}", number, it->second.log_id);
    }
    numbered_.erase(n);
  }
  sessions_.erase(it);
}

void ProxySessions::remove_sessions_of(std::string_view stream, std::string_view token) {
  std::lock_guard lock(mu_);
  // Keys are collected first, since dropping a session inside the loop would invalidate the
  // iterator it is walking with.
  std::vector<std::string> keys;
  for (auto& [key, s] : sessions_)
    if (s.stream_name == stream && s.token == token) keys.push_back(key);
  for (auto& key : keys) {
    const std::string log_id = sessions_.at(key).log_id;
    drop_session_locked(key);
    spdlog::debug("Removed session: {} for stream: {}", log_id, stream);
  }
}

// Gives the segment the session's next number and makes its local name findable. Returns 0 and
// stores nothing if the session has been dropped in the meantime.
std::uint64_t ProxySessions::add_mapping(const std::string& session_id, std::string source_name,
                                         std::string log_source, std::string local_name,
                                         Clock::time_point segment_time) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = numbered_.find(session_id);
  if (it == numbered_.end()) return 0;
  Numbered& owner = it->second;
  const std::uint64_t number = owner.next_number++;
  spdlog::debug("Added segment mapping: {} -> {} (number: {}, session: {})", log_source, local_name, number,
                owner.log_id);
  // This copies local_name and must come before the move below. If an earlier session of the same
  // stream and token used the name, it now points here.
  names_.insert_or_assign(NameKey{owner.stream, local_name, owner.token}, SegmentRef{session_id, number});
  owner.mappings.insert_or_assign(
      number, Mapping{std::move(source_name), std::move(log_source), std::move(local_name), segment_time, t});
  return number;
}

// Records a segment access, and is what keeps a session from expiring: find and source_name
// refresh the mapping's access time, not the session's. An unknown id changes nothing. The scan is
// needed because sessions_ is keyed without the opening second.
void ProxySessions::update_access(const std::string& session_id, Clock::time_point segment_time) {
  const auto t = now();
  std::lock_guard lock(mu_);
  for (auto& [key, s] : sessions_) {
    if (s.session_id != session_id) continue;
    // The range only widens, so segments fetched out of order still leave the earliest and latest
    // times in place.
    if (!s.first_segment_time || *s.first_segment_time > segment_time) s.first_segment_time = segment_time;
    if (!s.last_segment_time || *s.last_segment_time < segment_time) s.last_segment_time = segment_time;
    s.last_accessed = t;
    ++s.segments_accessed;
    spdlog::debug("Updated session {} time range: {} - {} (segments accessed: {})", s.log_id,
                  clock_text(s.first_segment_time), clock_text(s.last_segment_time), s.segments_accessed);
    return;
  }
}

std::optional<SegmentRef> ProxySessions::find(std::string_view stream, std::string_view name,
                                              std::string_view token) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = names_.find(NameKey{std::string(stream), std::string(name), std::string(token)});
  if (it == names_.end()) return std::nullopt;
  if (auto n = numbered_.find(it->second.session_id); n != numbered_.end())
    if (auto m = n->second.mappings.find(it->second.number); m != n->second.mappings.end()) m->second.last_accessed = t;
  // Returned by value, so it can outlive the mapping; source_name looks it up again and answers
  // nullopt once it is gone.
  return it->second;
}

std::optional<std::string> ProxySessions::source_name(const SegmentRef& ref) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto n = numbered_.find(ref.session_id);
  if (n == numbered_.end()) return std::nullopt;
  auto m = n->second.mappings.find(ref.number);
  if (m == n->second.mappings.end()) return std::nullopt;
  m->second.last_accessed = t;
  return m->second.source_name;
}

void ProxySessions::cleanup_old_mappings(const SegmentRef& ref) {
  // Besides skipping needless work, this keeps the unsigned subtraction below from wrapping
  // around.
  if (ref.number <= kKeptBehind) return;
  std::lock_guard lock(mu_);
  auto n = numbered_.find(ref.session_id);
  if (n == numbered_.end()) return;
  std::size_t removed = 0;
  auto& mappings = n->second.mappings;
  // For number 25 this removes everything up to 15 and keeps 16 onwards. Stopping at the first
  // larger number relies on the mappings being in ascending order.
  for (auto it = mappings.begin(); it != mappings.end() && it->first <= ref.number - kKeptBehind;) {
    // The name goes first, as it is read from the mapping that is erased next.
    erase_name_locked(n->second, it->second, ref.session_id);
    spdlog::debug("Removed old mapping for segment number: {} (session: {})", it->first, n->second.log_id);
    it = mappings.erase(it);
    ++removed;
  }
  if (removed > 0) spdlog::debug("Cleaned up {} old mappings", removed);
}

void ProxySessions::cleanup_expired() {
  const auto t = now();
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (auto& [key, s] : sessions_)
    if (t - s.last_accessed > std::chrono::seconds(kSessionIdleSeconds)) keys.push_back(key);
  for (auto& key : keys) {
    const std::string log_id = sessions_.at(key).log_id;
    drop_session_locked(key);
    spdlog::debug("Cleaned up expired session: {}", log_id);
  }
}

std::size_t ProxySessions::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t ProxySessions::mapping_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counted over numbered_, where the mappings live, not over sessions_.
  for (auto& [id, owner] : numbered_) n += owner.mappings.size();
  return n;
}

std::optional<ProxySessions::Session> ProxySessions::session(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  for (auto& [key, s] : sessions_)
    if (s.session_id == session_id) return s;
  return std::nullopt;
}

// Clears out the viewer's earlier sessions on this stream, whatever their start or duration, and
// then opens the new one. The removal has to come first, or it would take the new session with it.
ProxySessions::Opened open_proxy_session(ProxyState& proxy, std::string_view stream, std::string_view token,
                                         std::string_view masked_token, std::int64_t start,
                                         std::string_view duration) {
  enforce_cache_limits(proxy);
  spdlog::debug("Cleaning up any existing data for stream: {} with token: {}", stream, masked_token);
  spdlog::debug("Starting comprehensive cleanup for stream: {} with token: {}", stream, masked_token);
  proxy.sessions->remove_sessions_of(stream, token);
  proxy.segments->clear_pending_of(stream);
  proxy.segments->cleanup();
  spdlog::debug("Comprehensive cleanup completed for stream: {} with token: {}", stream, masked_token);
  return proxy.sessions->open(stream, token, masked_token, start, duration);
}

void enforce_cache_limits(ProxyState& proxy) {
  const std::size_t entries = proxy.segments->size();
  const std::uint64_t total = proxy.segments->total_bytes();
  // Both limits are inclusive: 40 entries pass and 41 trigger the eviction, as does exceeding the
  // byte limit alone.
  if (entries <= kMaxEntries && total <= kMaxBytes) return;
  spdlog::warn("Cache size exceeded limits (segments: {}, size: {} bytes), forcing cleanup", entries, total);
  proxy.segments->evict();
  proxy.sessions->cleanup_expired();
}

runtime::Task<void> proxy_periodic_cleanup(std::shared_ptr<ProxyState> proxy) {
  for (;;) {
    // The pause comes before each pass, so the first one runs ten seconds after the start, and the
    // time a pass takes adds to the interval.
    co_await runtime::sleep_for(std::chrono::seconds(10));
    spdlog::debug("Starting periodic cleanup");
    const auto started = std::chrono::steady_clock::now();
    proxy->sessions->cleanup_expired();
    proxy->segments->cleanup();
    if (std::size_t n = proxy->segments->clear_all_pending(); n > 0)
      spdlog::debug("Cleared {} stale pending requests", n);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::debug("Periodic cleanup completed in {}ms - Cache: {} segments, {} bytes, Sessions: {}", ms,
                  proxy->segments->size(), proxy->segments->total_bytes(), proxy->sessions->session_count());
  }
}

}  // namespace pelorin::archive
