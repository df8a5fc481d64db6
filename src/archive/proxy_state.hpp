#pragma once
// The archive proxy's shared state: the one segment cache of archive playback
// with its pending set, and the proxy sessions that upstream playlists open,
// each numbering the segments it lists.
//
// Numbers belong to their session: a segment request finds its mapping by
// channel, name and viewer token, so it can never be handed a segment that
// another session (another viewer, another channel) listed under the same number.
// Session ids carry the viewer token; every log line shows the masked form the
// caller gives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "archive/segment_cache.hpp"
#include "runtime/task.hpp"

namespace pelorin::archive {

// One numbered upstream segment of a session.
struct SegmentRef {
  std::string session_id;
  std::uint64_t number = 0;
};

class ProxySessions {
 public:
  using Clock = std::chrono::system_clock;

  struct Session {
    std::string session_id;
    std::string log_id;  // the id with the token masked
    std::string stream_name;
    std::string token;
    std::string duration;
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
    std::uint64_t segments_accessed = 0;
    Clock::time_point created_at;
    Clock::time_point last_accessed;
    std::optional<Clock::time_point> first_segment_time;
    std::optional<Clock::time_point> last_segment_time;
  };

  struct Mapping {
    std::string source_name;  // the upstream entry, query included
    std::string log_source;   // the same with tokens masked
    std::string local_name;   // the name the viewer requests, without query
    Clock::time_point segment_time;
    Clock::time_point last_accessed;
  };

  // A fresh session of a playlist request (see open_proxy_session). `masked_token`
  // is what logs show of the token.
  struct Opened {
    std::string session_id;
    std::string log_id;
  };
  Opened open(std::string_view stream, std::string_view token, std::string_view masked_token, std::int64_t start,
              std::string_view duration);
  // Removes the sessions of this channel and token with their mappings.
  void remove_sessions_of(std::string_view stream, std::string_view token);

  // Numbers one upstream segment of a session: 1 for its first, then one more for each.
  // 0 when the session is gone meanwhile (nothing is recorded then).
  std::uint64_t add_mapping(const std::string& session_id, std::string source_name, std::string log_source,
                            std::string local_name, Clock::time_point segment_time);
  void update_access(const std::string& session_id, Clock::time_point segment_time);

  // The mapping that a viewer's request for `name` (no query) with `token` refers to.
  std::optional<SegmentRef> find(std::string_view stream, std::string_view name, std::string_view token);
  std::optional<std::string> source_name(const SegmentRef& ref);
  // Drops the session's mappings numbered up to ref.number − 10.
  void cleanup_old_mappings(const SegmentRef& ref);
  // Removes sessions without a recorded access for more than 60 s, with their mappings.
  void cleanup_expired();

  std::size_t session_count() const;
  std::size_t mapping_count() const;
  std::optional<Session> session(const std::string& session_id) const;

  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  using NameKey = std::tuple<std::string, std::string, std::string>;  // channel, name, token

  struct Numbered {
    std::string stream;
    std::string token;
    std::string log_id;
    std::uint64_t next_number = 1;
    std::map<std::uint64_t, Mapping> mappings;
  };

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void drop_session_locked(const std::string& key);
  void erase_name_locked(const Numbered& owner, const Mapping& m, const std::string& session_id);

  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;                     // key "{stream}:{token}:{start}:{duration}"
  std::map<std::string, Numbered, std::less<>> numbered_;                    // by session id
  std::map<NameKey, SegmentRef, std::less<>> names_;                         // the request side's lookup
  std::function<Clock::time_point()> clock_;
};

struct ProxyState {
  std::shared_ptr<SegmentCache> segments = std::make_shared<SegmentCache>();
  std::shared_ptr<ProxySessions> sessions = std::make_shared<ProxySessions>();
};

// A playlist request's fresh session: the cache limits enforced, the channel and
// token's earlier sessions removed with their mappings, the channel's pending
// marks cleared and aged cache entries dropped first.
ProxySessions::Opened open_proxy_session(ProxyState& proxy, std::string_view stream, std::string_view token,
                                         std::string_view masked_token, std::int64_t start,
                                         std::string_view duration);

// Before a playlist opens a session: beyond 40 entries or 100 MiB the cache is
// evicted at once and expired sessions go.
void enforce_cache_limits(ProxyState& proxy);

// Runs every 10 seconds for the life of the process: expires sessions, drops aged
// cache entries and every pending mark.
runtime::Task<void> proxy_periodic_cleanup(std::shared_ptr<ProxyState> proxy);

}  // namespace pelorin::archive
