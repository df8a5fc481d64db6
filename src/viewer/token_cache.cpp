/*
 * Keeps token verdicts in hashed shards, with one list across all shards that records the order of
 * writes for eviction. Each map slot holds an iterator to its list node, so map and list must
 * change together under order_mu_. Writers take order_mu_ first and then one shard lock at a time;
 * get() takes only a shared shard lock.
 */
#include "viewer/token_cache.hpp"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace pelorin::viewer {

// Fractions are cut off: 59.9 s counts as 59, so such an entry outlives a limit of 60.
std::int64_t entry_age_seconds(const TokenCacheEntry& e, SysTime now) {
    if (now <= e.validated_at) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.validated_at).count();
}

// For example ("ab", "c") gives "2:abc" and ("a", "bc") gives "1:abc".
std::string TokenCache::key(std::string_view token, std::string_view channel) {
    // Length-prefixed so no (token, channel) pair can collide with another.
    return fmt::format("{}:{}{}", token.size(), token, channel);
}

// Returns a copy, usable after the lock is gone. Age is not checked, and reading does not postpone
// eviction.
std::optional<TokenCacheEntry> TokenCache::get(std::string_view token, std::string_view channel) const {
    const auto k = key(token, channel);
    const auto& s = shard_for(k);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return std::nullopt;
    return it->second.entry;
}

void TokenCache::put(std::string_view token, std::string_view channel, TokenCacheEntry entry) {
    auto k = key(token, channel);
    std::lock_guard order(order_mu_);
    {
        auto& s = shard_for(k);
        std::unique_lock lock(s.mu);
        auto it = s.items.find(k);
        if (it != s.items.end()) {
            it->second.entry = entry;
            // Moves the node without invalidating the slot's iterator.
            order_.splice(order_.end(), order_, it->second.pos);
        } else {
            // Must copy the key before the next line moves it into the map.
            order_.push_back(k);
            s.items.emplace(std::move(k), Slot{entry, std::prev(order_.end())});
        }
    }
    // Runs after the block above has released its shard lock, since the oldest key may live in
    // that same shard.
    while (order_.size() > capacity_) {
        const std::string& oldest = order_.front();
        auto& s = shard_for(oldest);
        std::unique_lock lock(s.mu);
        s.items.erase(oldest);
        // Last, because `oldest` refers to the string inside this node.
        order_.pop_front();
    }
}

bool TokenCache::remove(std::string_view token, std::string_view channel) {
    const auto k = key(token, channel);
    std::lock_guard order(order_mu_);
    auto& s = shard_for(k);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return false;
    // Before the map erase, which destroys the slot holding this iterator.
    order_.erase(it->second.pos);
    s.items.erase(it);
    return true;
}

std::size_t TokenCache::purge_expired(SysTime now, std::int64_t limit_seconds) {
    std::size_t removed = 0;
    std::lock_guard order(order_mu_);
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        removed += std::erase_if(s.items, [&](const auto& kv) {
            if (entry_age_seconds(kv.second.entry, now) < limit_seconds) return false;
            order_.erase(kv.second.pos);
            return true;
        });
    }
    return removed;
}

std::size_t TokenCache::size() const {
    std::lock_guard order(order_mu_);
    return order_.size();
}

void TokenCache::clear() {
    std::lock_guard order(order_mu_);
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        s.items.clear();
    }
    order_.clear();
}

TokenCache& token_cache() {
    static TokenCache cache;
    return cache;
}

std::size_t purge_token_cache(std::int64_t limit_seconds) {
    auto& cache = token_cache();
    const auto removed = cache.purge_expired(std::chrono::system_clock::now(), limit_seconds);
    if (removed > 0)
        spdlog::debug("TOKEN_CACHE cleanup: removed {} expired entries, {} remaining", removed, cache.size());
    return removed;
}

}  // namespace pelorin::viewer
