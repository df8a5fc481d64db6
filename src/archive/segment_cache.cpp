/*
 * Keeps segment bytes and pending marks in two separate containers, each under its own mutex, and
 * no method holds both locks at once. A reader's get() raises the access count and refreshes the
 * access time, and evict_locked() uses these to choose what leaves when add() finds the cache
 * full. cleanup() instead goes by the segment's own time, however often it was read. Each path
 * that adds or erases entries adjusts total_ under the same lock, so the byte count follows the
 * map.
 */
#include "archive/segment_cache.hpp"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

namespace pelorin::archive {

namespace {

constexpr std::size_t kEvictAt = 20;
constexpr std::size_t kKeepAfterEvict = 10;
// Shared by two rules: eviction measures it from the last access, cleanup() from the segment time.
constexpr std::int64_t kMaxAgeSeconds = 30;

// Fractions are cut off, so an entry idle for 30.9 s counts as 30 and passes the "> 30" test of
// eviction. A time ahead of the clock gives zero or a negative age, which counts as fresh.
std::int64_t age_seconds(SegmentCache::Clock::time_point now, SegmentCache::Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

SegmentCache::Key make_key(std::string_view channel, std::string_view name) {
  return {std::string(channel), std::string(cache_key(name))};
}

}  // namespace

// Without a "?" find() gives npos and the whole name is kept. The result is a view into the
// caller's string, so make_key() copies it before storing.
std::string_view cache_key(std::string_view name) { return name.substr(0, name.find('?')); }

void SegmentCache::add(std::string_view channel, std::string_view name, config::Bytes data,
                       Clock::time_point segment_time) {
  const auto t = now();
  std::lock_guard lock(mu_);
  Key key = make_key(channel, name);
  // Tested before the eviction, so a duplicate never pushes other entries out.
  if (entries_.contains(key)) {
    spdlog::debug("Skipped duplicate segment: {}", key.second);
    return;
  }
  if (entries_.size() >= kEvictAt) evict_locked(t);
  // Read before the data is moved into the entry.
  const std::uint64_t size = data.size();
  entries_.emplace(key, Entry{std::move(data), 0, size, segment_time, t});
  total_ += size;
  spdlog::debug("Added segment to cache: {}, data length: {}, total cache size: {}", key.second, size, total_);
}

// Needs mu_ held. Aged entries go first; only if 20 or more would still remain are the least used
// dropped too. With 20 entries and none aged, 10 go and the insertion makes 11; with one aged,
// only that one goes and the insertion makes 20 again.
void SegmentCache::evict_locked(Clock::time_point t) {
  const std::size_t n = entries_.size();
  std::vector<const Key*> doomed;
  for (auto& [key, e] : entries_)
    if (age_seconds(t, e.last_accessed) > kMaxAgeSeconds) doomed.push_back(&key);
  const std::size_t listed = doomed.size();
  if (n - listed > kEvictAt - 1) {
    std::vector<std::pair<const Key*, const Entry*>> order;
    order.reserve(n);
    for (auto& [key, e] : entries_) order.emplace_back(&key, &e);
    // Fewest reads first; among equals, the one untouched longest.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.second->access_count != b.second->access_count) return a.second->access_count < b.second->access_count;
      return a.second->last_accessed < b.second->last_accessed;
    });
    const std::size_t walk = n - listed - kKeepAfterEvict;
    for (std::size_t i = 0; i < walk && i < order.size(); ++i)
      if (std::find(doomed.begin(), doomed.end(), order[i].first) == doomed.end()) doomed.push_back(order[i].first);
  }
  // The pointers refer to keys inside the map's nodes, which the loop below erases, so it works on
  // copies.
  std::vector<Key> keys;
  keys.reserve(doomed.size());
  for (const Key* k : doomed) keys.push_back(*k);
  std::uint64_t freed = 0;
  for (const Key& k : keys) {
    auto it = entries_.find(k);
    if (it == entries_.end()) continue;
    freed += it->second.size;
    spdlog::debug("Evicted segment: {} (size: {}, access_count: {})", k.second, it->second.size,
                  it->second.access_count);
    entries_.erase(it);
  }
  if (freed > 0) {
    // The total is unsigned: clamping at 0 keeps it from wrapping round.
    total_ = freed > total_ ? 0 : total_ - freed;
    spdlog::debug("Evicted {} segments, freed {} bytes, total cache size: {}", keys.size(), freed, total_);
  }
}

void SegmentCache::evict() {
  const auto t = now();
  std::lock_guard lock(mu_);
  evict_locked(t);
}

std::optional<config::Bytes> SegmentCache::get(std::string_view channel, std::string_view name) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(make_key(channel, name));
  if (it == entries_.end()) return std::nullopt;
  it->second.last_accessed = t;
  ++it->second.access_count;
  spdlog::debug("Retrieved segment from cache: {} (access_count: {})", it->first.second, it->second.access_count);
  return it->second.data;
}

// Leaves the access count and time alone, so a check does not protect an entry from eviction.
bool SegmentCache::contains(std::string_view channel, std::string_view name) const {
  std::lock_guard lock(mu_);
  return entries_.contains(make_key(channel, name));
}

void SegmentCache::cleanup() {
  const auto t = now();
  std::lock_guard lock(mu_);
  const std::size_t before = entries_.size();
  std::uint64_t freed = 0;
  std::erase_if(entries_, [&](const auto& kv) {
    if (age_seconds(t, kv.second.segment_time) < kMaxAgeSeconds) return false;
    freed += kv.second.size;
    return true;
  });
  if (freed > 0) {
    total_ = freed > total_ ? 0 : total_ - freed;
    spdlog::debug("Cleaned up {} old segments from archive cache, freed {} bytes, remaining: {}, total cache size: {}",
                  before - entries_.size(), freed, entries_.size(), total_);
  }
}

bool SegmentCache::mark_pending(std::string_view channel, std::string_view name) {
  std::lock_guard lock(pending_mu_);
  // insert() reports true only when the key was absent, so of several simultaneous callers exactly
  // one gets true.
  return pending_.insert(make_key(channel, name)).second;
}

void SegmentCache::clear_pending(std::string_view channel, std::string_view name) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(make_key(channel, name));
}

std::size_t SegmentCache::clear_all_pending() {
  std::lock_guard lock(pending_mu_);
  const std::size_t n = pending_.size();
  pending_.clear();
  return n;
}

std::size_t SegmentCache::clear_pending_of(std::string_view channel) {
  std::lock_guard lock(pending_mu_);
  std::size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first != channel) {
      ++it;
      continue;
    }
    spdlog::debug("Cleared pending request: {}", it->second);
    // erase() returns the next element, since the erased iterator can no longer be advanced.
    it = pending_.erase(it);
    ++n;
  }
  spdlog::debug("Cleared {} pending requests for stream: {}", n, channel);
  return n;
}

std::size_t SegmentCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t SegmentCache::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace pelorin::archive
