#include "viewer/token_cache.hpp"

#include <mutex>

#include <fmt/format.h>

namespace pelorin::viewer {

std::int64_t entry_age_seconds(const TokenCacheEntry& e, SysTime now) {
    if (now <= e.validated_at) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.validated_at).count();
}

std::string TokenCache::key(std::string_view token, std::string_view channel) {
    // Length-prefixed so no (token, channel) pair can collide with another.
    return fmt::format("{}:{}{}", token.size(), token, channel);
}

std::optional<TokenCacheEntry> TokenCache::get(std::string_view token, std::string_view channel) const {
    const auto k = key(token, channel);
    const auto& s = shard_for(k);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
}

void TokenCache::put(std::string_view token, std::string_view channel, TokenCacheEntry entry) {
    auto k = key(token, channel);
    auto& s = shard_for(k);
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(std::move(k), entry);
}

bool TokenCache::remove(std::string_view token, std::string_view channel) {
    const auto k = key(token, channel);
    auto& s = shard_for(k);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return false;
    s.items.erase(it);
    return true;
}

std::size_t TokenCache::purge_expired(SysTime now, std::int64_t limit_seconds) {
    std::size_t removed = 0;
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        removed += std::erase_if(s.items, [&](const auto& kv) { return entry_age_seconds(kv.second, now) >= limit_seconds; });
    }
    return removed;
}

std::size_t TokenCache::size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mu);
        n += s.items.size();
    }
    return n;
}

void TokenCache::clear() {
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        s.items.clear();
    }
}

TokenCache& token_cache() {
    static TokenCache cache;
    return cache;
}

}  // namespace pelorin::viewer
