#pragma once
// The one segment cache of archive playback, for local and upstream segments
// alike, with its pending set: the first request for a segment fetches it, the
// others wait for the cache. Entries are keyed by channel and by the name up to
// its first "?", so a token query never splits an entry and two channels that
// record segments of the same names never see each other's bytes.
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "config/segment.hpp"

namespace pelorin::archive {

// The name up to its first "?".
std::string_view cache_key(std::string_view name);

class SegmentCache {
 public:
  using Clock = std::chrono::system_clock;
  using Key = std::pair<std::string, std::string>;  // channel, cache_key(name)

  struct Entry {
    config::Bytes data;
    std::uint64_t access_count = 0;
    std::uint64_t size = 0;
    Clock::time_point segment_time;
    Clock::time_point last_accessed;
  };

  // A name already cached keeps its bytes; an insertion into 20 or more entries evicts first.
  void add(std::string_view channel, std::string_view name, config::Bytes data, Clock::time_point segment_time);
  std::optional<config::Bytes> get(std::string_view channel, std::string_view name);
  bool contains(std::string_view channel, std::string_view name) const;

  // Removes entries whose segment time is 30 s old or more.
  void cleanup();
  // Eviction as an insertion into a full cache runs it, forced.
  void evict();

  // true when this call marked the name (the caller now fetches it).
  bool mark_pending(std::string_view channel, std::string_view name);
  void clear_pending(std::string_view channel, std::string_view name);
  // Empties the pending set; returns how many marks it held.
  std::size_t clear_all_pending();
  // Drops the channel's marks; returns how many it held.
  std::size_t clear_pending_of(std::string_view channel);

  std::size_t size() const;
  std::uint64_t total_bytes() const;

  // Tests move the clock.
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void evict_locked(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<Key, Entry, std::less<>> entries_;
  std::uint64_t total_ = 0;
  mutable std::mutex pending_mu_;
  std::set<Key, std::less<>> pending_;
  std::function<Clock::time_point()> clock_;
};

}  // namespace pelorin::archive
