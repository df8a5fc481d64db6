#pragma once
// TOKEN_CACHE: token API verdicts per (token, channel), sharded so concurrent
// viewers of different tokens never contend on one lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelorin::viewer {

using SysTime = std::chrono::system_clock::time_point;

struct TokenCacheEntry {
    std::uint32_t count_session = 0;
    bool valid = false;
    SysTime validated_at{};
};

// Whole seconds since `validated_at`; a clock that went back counts as 0.
std::int64_t entry_age_seconds(const TokenCacheEntry& e, SysTime now);

class TokenCache {
public:
    std::optional<TokenCacheEntry> get(std::string_view token, std::string_view channel) const;
    void put(std::string_view token, std::string_view channel, TokenCacheEntry entry);
    bool remove(std::string_view token, std::string_view channel);
    // Removes every entry at least `limit_seconds` old, shard by shard; returns how many.
    std::size_t purge_expired(SysTime now, std::int64_t limit_seconds);
    std::size_t size() const;
    void clear();

private:
    static constexpr std::size_t kShards = 64;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, TokenCacheEntry, Hash, std::equal_to<>> items;
    };
    static std::string key(std::string_view token, std::string_view channel);
    Shard& shard_for(std::string_view k) { return shards_[Hash{}(k) % kShards]; }
    const Shard& shard_for(std::string_view k) const { return shards_[Hash{}(k) % kShards]; }
    std::array<Shard, kShards> shards_;
};

// The process-wide cache, created on first use.
TokenCache& token_cache();

}  // namespace pelorin::viewer
