#pragma once
// SESSIONS: every viewer session in memory, sharded by session id, with small
// indexes by viewer identity so a request never walks all sessions.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/adaptive_mutex.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::viewer {

// What a viewer is matched by besides its token.
struct ViewerIdentity {
    std::string stream_name;
    std::optional<std::string> user_agent;
    RequestType request_type = RequestType::Live;
};

// Which token a lookup matches: the request's own token, or (nullopt) any token
// this server generated for a token-less viewer.
using TokenMatch = std::optional<std::string>;

class SessionStore {
public:
    using SysTime = ViewerSession::SysTime;

    // Inserts or replaces. `generated_token`: the session's token was issued by this server.
    void insert(ViewerSession s, bool generated_token = false);
    std::optional<ViewerSession> get(std::string_view session_id) const;
    // Changes one session under its shard's write lock; identity fields
    // (stream, user agent, request type, token, id) stay as they were. false when absent.
    bool update(std::string_view session_id, const std::function<void(ViewerSession&)>& fn);
    // A playlist delivered: +1 playlist, the activity time and the duration, changed in
    // place under the shard's write lock (every playlist request comes here, so no copy).
    // false when absent.
    bool count_playlist(std::string_view session_id, SysTime now);
    // A segment delivered: bytes, activity time, duration, last segment and +1 segment,
    // changed in place under the shard's write lock (every segment request comes here, so
    // no copy unless `updated` asks for one); a blocked session is left unchanged.
    enum class SegmentCount { counted, missing, blocked };
    SegmentCount count_segment(std::string_view session_id, std::uint64_t bytes, std::string_view segment_name,
                               SysTime now, ViewerSession* updated = nullptr);
    std::optional<ViewerSession> remove(std::string_view session_id);
    std::vector<ViewerSession> snapshot() const;
    // Visits every session shard by shard under read locks; fn must not block.
    void for_each(const std::function<void(const ViewerSession&)>& fn) const;
    // The same, also telling whether this server issued the session's token.
    void for_each_with_origin(const std::function<void(const ViewerSession&, bool generated_token)>& fn) const;
    std::size_t size() const;
    void clear();

    // Active sessions of a channel (kept as a counter, not counted).
    std::uint32_t active_count(std::string_view stream_name) const;
    // A session with this token that this server generated is in memory.
    bool is_generated_token(std::string_view token) const;

    // The first active session of the identity and token match.
    std::optional<ViewerSession> find_active(const ViewerIdentity& id, const TokenMatch& token) const;
    // The first blocked session (active or not) of the identity; with a token, of that token only.
    std::optional<ViewerSession> find_blocked(const ViewerIdentity& id, const TokenMatch& token) const;
    std::size_t count_active(const ViewerIdentity& id, const TokenMatch& token) const;
    // Reuse: refreshes last_activity/duration of the first active match and calls
    // `on_match` with the updated copy while the entry's write lock is held.
    std::optional<ViewerSession> touch_active(const ViewerIdentity& id, const TokenMatch& token, SysTime now,
                                              const std::function<void(const ViewerSession&)>& on_match);

    // Removes, shard by shard, sessions idle for at least `limit` and not persistent;
    // `on_removed` runs under the shard's lock for each. Returns them in sweep order.
    std::vector<ViewerSession> remove_idle(SysTime now, std::chrono::nanoseconds limit,
                                           const std::function<void(const ViewerSession&)>& on_removed);

private:
    static constexpr std::size_t kShards = 64;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Slot {
        ViewerSession s;
        bool generated = false;
    };
    struct Shard {
        // Not a reader-writer lock: every request both reads and updates its session,
        // and under a reader-writer lock the threads of one busy session slept on each other.
        mutable runtime::AdaptiveMutex mu;
        std::unordered_map<std::string, Slot, Hash, std::equal_to<>> items;
    };
    struct IndexShard {
        mutable runtime::AdaptiveMutex mu;
        std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> ids;
    };

    static std::string identity_key(const ViewerSession& s);
    static std::string identity_key(const ViewerIdentity& id);
    static bool same_identity(const ViewerSession& s, const ViewerIdentity& id);
    static bool token_matches(const Slot& slot, const TokenMatch& token);

    Shard& shard_for(std::string_view id) { return shards_[Hash{}(id) % kShards]; }
    const Shard& shard_for(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }
    void index_add(const std::string& key, const std::string& id);
    void index_remove(const std::string& key, const std::string& id);
    std::vector<std::string> index_get(const std::string& key) const;
    // Index and counter upkeep; called with the session's shard lock held.
    void link(const Slot& slot);
    void unlink(const Slot& slot);
    void set_blocked_index(const Slot& slot, bool blocked);
    void count_active_change(const std::string& stream, std::int64_t delta);
    std::vector<std::string> candidates(const ViewerIdentity& id, const TokenMatch& token) const;

    std::array<Shard, kShards> shards_;
    std::array<IndexShard, kShards> index_;
    mutable runtime::AdaptiveMutex counts_mu_;
    std::map<std::string, std::int64_t, std::less<>> active_counts_;
};

// The process-wide map, created on first use.
SessionStore& sessions();

}  // namespace pelorin::viewer
