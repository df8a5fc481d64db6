#pragma once
// TOKEN_CACHE: token API verdicts per (token, channel), sharded so concurrent
// viewers of different tokens never contend on one lock. Bounded: past its capacity
// the entry written longest ago goes, so viewers sending made-up tokens cannot grow it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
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

inline constexpr std::size_t kTokenCacheCapacity = 100'000;

class TokenCache {
public:
    explicit TokenCache(std::size_t capacity = kTokenCacheCapacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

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
    // Keys from the oldest write to the newest.
    using Order = std::list<std::string>;
    struct Slot {
        TokenCacheEntry entry;
        Order::iterator pos;
    };
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, Slot, Hash, std::equal_to<>> items;
    };
    static std::string key(std::string_view token, std::string_view channel);
    Shard& shard_for(std::string_view k) { return shards_[Hash{}(k) % kShards]; }
    const Shard& shard_for(std::string_view k) const { return shards_[Hash{}(k) % kShards]; }
    std::array<Shard, kShards> shards_;
    // Writers take it before any shard lock; readers never take it.
    mutable std::mutex order_mu_;
    Order order_;
    std::size_t capacity_;
};

// One clean-up pass of the process-wide cache: drops entries at least `limit_seconds`
// old and logs how many went. Returns that number.
std::size_t purge_token_cache(std::int64_t limit_seconds);

// The process-wide cache, created on first use.
TokenCache& token_cache();

}  // namespace pelorin::viewer
