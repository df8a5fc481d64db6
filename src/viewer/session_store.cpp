/*
 * Keeps the sessions in shards chosen by hashing the session id, beside a separately sharded index
 * from text keys to session ids and a counter of active sessions per stream. Changes take the
 * session's shard lock first and update index and counters under it. Lookups go the other way:
 * they copy the ids from the index, release it, then lock each session's shard and check the
 * session again, since it may have changed in between. At most one session shard is locked at a
 * time, so walks over all shards are not a single instant's picture.
 */
#include "viewer/session_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "channel/stream_handle.hpp"

namespace pelorin::viewer {

namespace {

// Stream "cam" with agent "VLC" and Live gives "3:cam|+3:VLC|0"; without an agent it gives
// "3:cam|-|0". An empty agent gives "+0:", so it stays distinct from an absent one.
std::string ident_text(std::string_view stream, const std::optional<std::string>& ua, RequestType rt) {
    // Length-prefixed parts: no two identities share a key.
    if (ua) return fmt::format("{}:{}|+{}:{}|{}", stream.size(), stream, ua->size(), *ua, static_cast<int>(rt));
    return fmt::format("{}:{}|-|{}", stream.size(), stream, static_cast<int>(rt));
}

// The index holds four kinds of key, told apart by their first letter: T for identity with token,
// G for identity with a generated token, g for a generated token alone, B for a blocked identity.
std::string token_key(const std::string& ident, std::string_view token) {
    return fmt::format("T{}|{}", ident, token);
}

// Fractions are cut off, so 59.9 seconds count as 59.
std::int64_t whole_seconds(ViewerSession::SysTime from, ViewerSession::SysTime to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::string SessionStore::identity_key(const ViewerSession& s) {
    return ident_text(s.stream_name, s.user_agent, s.request_type);
}
std::string SessionStore::identity_key(const ViewerIdentity& id) {
    return ident_text(id.stream_name, id.user_agent, id.request_type);
}

bool SessionStore::same_identity(const ViewerSession& s, const ViewerIdentity& id) {
    return s.stream_name == id.stream_name && s.user_agent == id.user_agent && s.request_type == id.request_type;
}

// Without a token, only sessions whose token this server generated match, not every session of the
// identity.
bool SessionStore::token_matches(const Slot& slot, const TokenMatch& token) {
    return token ? slot.s.token == *token : slot.generated;
}

void SessionStore::index_add(const std::string& key, const std::string& id) {
    auto& s = index_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mu);
    auto& v = s.ids[key];
    // An id is listed once per key; a duplicate would make count_active count the session twice.
    if (std::find(v.begin(), v.end(), id) == v.end()) v.push_back(id);
}

void SessionStore::index_remove(const std::string& key, const std::string& id) {
    auto& s = index_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mu);
    auto it = s.ids.find(key);
    if (it == s.ids.end()) return;
    std::erase(it->second, id);
    // Empty entries are dropped so the index does not keep a key for every identity ever seen.
    if (it->second.empty()) s.ids.erase(it);
}

// Returns a copy so the index lock is released before the caller locks a session shard. Writers
// lock shard then index, so holding the index while taking a shard could deadlock.
std::vector<std::string> SessionStore::index_get(const std::string& key) const {
    const auto& s = index_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mu);
    auto it = s.ids.find(key);
    if (it == s.ids.end()) return {};
    return it->second;
}

void SessionStore::count_active_change(const std::string& stream, std::int64_t delta) {
    {
        std::lock_guard lock(counts_mu_);
        auto it = active_counts_.find(stream);
        if (it == active_counts_.end()) it = active_counts_.emplace(stream, 0).first;
        it->second += delta;
        // A stream that falls to zero leaves the map: 1 plus -1 gives 0, the entry goes, and
        // active_count reports 0 for the missing name.
        if (it->second <= 0) active_counts_.erase(it);
    }
    // The channel statistics read the same figure without walking sessions.
    channel::active_viewer_counts().add(stream, delta);
}

// Must stay the mirror of unlink: a key added here and not removed there would leave a stale id
// behind, and an uneven count would shift the viewer figures for good.
void SessionStore::link(const Slot& slot) {
    const auto ident = identity_key(slot.s);
    index_add(token_key(ident, slot.s.token), slot.s.session_id);
    if (slot.generated) {
        index_add("G" + ident, slot.s.session_id);
        index_add("g" + slot.s.token, slot.s.session_id);
    }
    if (slot.s.blocked) index_add("B" + ident, slot.s.session_id);
    if (slot.s.active) count_active_change(slot.s.stream_name, 1);
}

// Rebuilds the keys from the slot, so it must run while the slot still holds the values it was
// linked with, before the record is moved out or overwritten.
void SessionStore::unlink(const Slot& slot) {
    const auto ident = identity_key(slot.s);
    index_remove(token_key(ident, slot.s.token), slot.s.session_id);
    if (slot.generated) {
        index_remove("G" + ident, slot.s.session_id);
        index_remove("g" + slot.s.token, slot.s.session_id);
    }
    if (slot.s.blocked) index_remove("B" + ident, slot.s.session_id);
    if (slot.s.active) count_active_change(slot.s.stream_name, -1);
}

void SessionStore::set_blocked_index(const Slot& slot, bool blocked) {
    const auto key = "B" + identity_key(slot.s);
    if (blocked)
        index_add(key, slot.s.session_id);
    else
        index_remove(key, slot.s.session_id);
}

void SessionStore::insert(ViewerSession s, bool generated_token) {
    auto id = s.session_id;
    auto& sh = shard_for(id);
    std::unique_lock lock(sh.mu);
    auto it = sh.items.find(id);
    if (it != sh.items.end()) {
        // The old record goes before the new one is linked. Both may share keys, and unlinking
        // afterwards would take out the new entry too.
        unlink(it->second);
        sh.items.erase(it);
    }
    auto [pos, _] = sh.items.emplace(std::move(id), Slot{std::move(s), generated_token});
    link(pos->second);
}

std::optional<ViewerSession> SessionStore::get(std::string_view session_id) const {
    const auto& sh = shard_for(session_id);
    std::lock_guard lock(sh.mu);
    auto it = sh.items.find(session_id);
    if (it == sh.items.end()) return std::nullopt;
    return it->second.s;
}

bool SessionStore::update(std::string_view session_id, const std::function<void(ViewerSession&)>& fn) {
    auto& sh = shard_for(session_id);
    std::unique_lock lock(sh.mu);
    auto it = sh.items.find(session_id);
    if (it == sh.items.end()) return false;
    auto& slot = it->second;
    // fn works on a copy, so the old flags remain available for comparison and an exception from
    // fn leaves the stored session as it was.
    ViewerSession next = slot.s;
    fn(next);
    // The index keys are built from these fields. Whatever fn wrote to them is undone, or a later
    // unlink would look under the wrong keys.
    next.session_id = slot.s.session_id;
    next.stream_name = slot.s.stream_name;
    next.user_agent = slot.s.user_agent;
    next.request_type = slot.s.request_type;
    next.token = slot.s.token;
    // Index and counter change only when a flag really flips, so setting active to true twice
    // counts one viewer.
    if (next.blocked != slot.s.blocked) set_blocked_index(slot, next.blocked);
    if (next.active != slot.s.active) count_active_change(slot.s.stream_name, next.active ? 1 : -1);
    slot.s = std::move(next);
    return true;
}

bool SessionStore::count_playlist(std::string_view session_id, SysTime now) {
    auto& sh = shard_for(session_id);
    std::unique_lock lock(sh.mu);
    auto it = sh.items.find(session_id);
    if (it == sh.items.end()) return false;
    auto& s = it->second.s;
    // Unlike count_segment, this does not look at the blocked flag: a blocked session's playlists
    // are counted and refresh its activity time.
    ++s.playlists_downloaded;
    s.last_activity = now;
    s.duration = whole_seconds(s.start_time, now);
    return true;
}

SessionStore::SegmentCount SessionStore::count_segment(std::string_view session_id, std::uint64_t bytes,
                                                       std::string_view segment_name, SysTime now,
                                                       ViewerSession* updated) {
    auto& sh = shard_for(session_id);
    std::unique_lock lock(sh.mu);
    auto it = sh.items.find(session_id);
    if (it == sh.items.end()) return SegmentCount::missing;
    auto& s = it->second.s;
    // Returning before any change also leaves last_activity alone, so refused segments do not keep
    // a blocked session from going idle.
    if (s.blocked) return SegmentCount::blocked;
    s.bytes_downloaded += bytes;
    s.last_activity = now;
    s.duration = whole_seconds(s.start_time, now);
    if (s.last_segment)
        s.last_segment->assign(segment_name);  // the same length each time: no allocation
    else
        s.last_segment.emplace(segment_name);
    ++s.segments_downloaded;
    // Copied under the lock and after all changes, so the caller gets one consistent state. It is
    // not written for a missing or blocked session.
    if (updated) *updated = s;
    return SegmentCount::counted;
}

std::optional<ViewerSession> SessionStore::remove(std::string_view session_id) {
    auto& sh = shard_for(session_id);
    std::unique_lock lock(sh.mu);
    auto it = sh.items.find(session_id);
    if (it == sh.items.end()) return std::nullopt;
    // unlink reads the stream, token and flags, so it has to come before the move on the next
    // line.
    unlink(it->second);
    ViewerSession out = std::move(it->second.s);
    sh.items.erase(it);
    return out;
}

std::vector<ViewerSession> SessionStore::snapshot() const {
    std::vector<ViewerSession> out;
    for_each([&](const ViewerSession& s) { out.push_back(s); });
    return out;
}

void SessionStore::for_each(const std::function<void(const ViewerSession&)>& fn) const {
    for_each_with_origin([&](const ViewerSession& s, bool) { fn(s); });
}

void SessionStore::for_each_with_origin(const std::function<void(const ViewerSession&, bool)>& fn) const {
    for (const auto& sh : shards_) {
        // The lock covers one shard and is held while fn runs on its sessions, so a slow fn holds
        // up requests for that shard. Sessions added or removed elsewhere during the walk may or
        // may not be seen.
        std::lock_guard lock(sh.mu);
        for (const auto& [k, slot] : sh.items) fn(slot.s, slot.generated);
    }
}

std::size_t SessionStore::size() const {
    std::size_t n = 0;
    for (const auto& sh : shards_) {
        std::lock_guard lock(sh.mu);
        n += sh.items.size();
    }
    return n;
}

void SessionStore::clear() {
    for (auto& sh : shards_) {
        std::unique_lock lock(sh.mu);
        // Each session is unlinked rather than the indexes being emptied, so the channel layer's
        // viewer counts go down as well.
        for (const auto& [k, slot] : sh.items) unlink(slot);
        sh.items.clear();
    }
}

std::uint32_t SessionStore::active_count(std::string_view stream_name) const {
    std::lock_guard lock(counts_mu_);
    auto it = active_counts_.find(stream_name);
    // Stored counts are above zero, because count_active_change erases the others, so the cast
    // cannot meet a negative value.
    return it == active_counts_.end() ? 0 : static_cast<std::uint32_t>(it->second);
}

bool SessionStore::is_generated_token(std::string_view token) const {
    for (const auto& id : index_get("g" + std::string(token))) {
        const auto& sh = shard_for(id);
        std::lock_guard lock(sh.mu);
        auto it = sh.items.find(id);
        // The index copy may be out of date by now, so the session itself decides: it must still
        // exist, be marked generated and carry this token.
        if (it != sh.items.end() && it->second.generated && it->second.s.token == token) return true;
    }
    return false;
}

// Narrows the search to ids that may match; callers must still check each one under its shard
// lock.
std::vector<std::string> SessionStore::candidates(const ViewerIdentity& id, const TokenMatch& token) const {
    const auto ident = identity_key(id);
    return index_get(token ? token_key(ident, *token) : "G" + ident);
}

std::optional<ViewerSession> SessionStore::find_active(const ViewerIdentity& id, const TokenMatch& token) const {
    for (const auto& sid : candidates(id, token)) {
        const auto& sh = shard_for(sid);
        std::lock_guard lock(sh.mu);
        auto it = sh.items.find(sid);
        if (it == sh.items.end()) continue;
        const auto& slot = it->second;
        // Everything is checked again here, since the id may have been removed or reused for
        // another session after the index was read. Inactive sessions stay in the index and are
        // skipped by this test too.
        if (slot.s.active && same_identity(slot.s, id) && token_matches(slot, token)) return slot.s;
    }
    return std::nullopt;
}

std::optional<ViewerSession> SessionStore::find_blocked(const ViewerIdentity& id, const TokenMatch& token) const {
    for (const auto& sid : index_get("B" + identity_key(id))) {
        const auto& sh = shard_for(sid);
        std::lock_guard lock(sh.mu);
        auto it = sh.items.find(sid);
        if (it == sh.items.end()) continue;
        const auto& s = it->second.s;
        // Without a token, any blocked session of the identity matches, whether its token was
        // generated or not. This is wider than token_matches, which the active lookups use.
        if (s.blocked && same_identity(s, id) && (!token || s.token == *token)) return s;
    }
    return std::nullopt;
}

std::size_t SessionStore::count_active(const ViewerIdentity& id, const TokenMatch& token) const {
    std::size_t n = 0;
    for (const auto& sid : candidates(id, token)) {
        const auto& sh = shard_for(sid);
        std::lock_guard lock(sh.mu);
        auto it = sh.items.find(sid);
        if (it == sh.items.end()) continue;
        const auto& slot = it->second;
        if (slot.s.active && same_identity(slot.s, id) && token_matches(slot, token)) ++n;
    }
    return n;
}

// Finding and refreshing happen under one lock, so a sweep cannot remove the session between the
// two. Only the first match is refreshed; with no match, on_match is not called and the result is
// empty.
std::optional<ViewerSession> SessionStore::touch_active(const ViewerIdentity& id, const TokenMatch& token, SysTime now,
                                                        const std::function<void(const ViewerSession&)>& on_match) {
    for (const auto& sid : candidates(id, token)) {
        auto& sh = shard_for(sid);
        std::unique_lock lock(sh.mu);
        auto it = sh.items.find(sid);
        if (it == sh.items.end()) continue;
        auto& slot = it->second;
        if (!(slot.s.active && same_identity(slot.s, id) && token_matches(slot, token))) continue;
        slot.s.last_activity = now;
        slot.s.duration = whole_seconds(slot.s.start_time, now);
        ViewerSession copy = slot.s;
        if (on_match) on_match(copy);
        return copy;
    }
    return std::nullopt;
}

std::vector<ViewerSession> SessionStore::remove_idle(SysTime now, std::chrono::nanoseconds limit,
                                                     const std::function<void(const ViewerSession&)>& on_removed) {
    std::vector<ViewerSession> out;
    for (auto& sh : shards_) {
        std::unique_lock lock(sh.mu);
        for (auto it = sh.items.begin(); it != sh.items.end();) {
            const auto& s = it->second.s;
            // With a limit of 60 seconds, a session idle for 59 stays and one idle for 60 goes. A
            // last_activity later than now gives a negative age and stays. The active flag plays
            // no part.
            if (s.persistent || now - s.last_activity < limit) {
                ++it;
                continue;
            }
            unlink(it->second);
            // The order matters: unlink and the callback both read the record, which the next line
            // moves out.
            if (on_removed) on_removed(s);
            out.push_back(std::move(it->second.s));
            // erase returns the following entry, which keeps the loop valid while it removes from
            // the map it walks.
            it = sh.items.erase(it);
        }
    }
    return out;
}

SessionStore& sessions() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static SessionStore store;
    return store;
}

}  // namespace pelorin::viewer
