#pragma once
// A channel's in-memory segment lists. Writers hold the lock only for the
// list update itself, so readers never wait longer than that.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "config/segment.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup.hpp"

namespace pelorin::config {

// Where the caches read `buffer_size` at every add (the current settings
// snapshot in production).
using BufferSizeSource = std::function<std::uint64_t()>;
BufferSizeSource settings_buffer_size();

// Caches are bounded in bytes as well as by `buffer_size` (a count): whichever is reached first
// drops the oldest segments. Each cache of one kind (raw, processed) holds at most
// min(per_cache, total / caches of that kind); the newest segment is always kept, so a channel
// whose single segment passes its bound still plays (a fetched segment is at most 64 MiB).
// Adds of every cache of a kind together thus stay within `total`. What a dropped segment held
// is freed once its last reader lets go of it.
struct CacheByteBounds {
    std::size_t per_cache;
    std::size_t total;
};
inline constexpr CacheByteBounds raw_cache_bounds{.per_cache = 128u << 20, .total = 128u << 20};
inline constexpr CacheByteBounds processed_cache_bounds{.per_cache = 128u << 20, .total = 384u << 20};

// The bytes held by all caches of one kind, and how many caches there are.
class CacheLedger {
public:
    explicit CacheLedger(CacheByteBounds bounds) : bounds_(bounds) {}
    const CacheByteBounds& bounds() const { return bounds_; }
    std::size_t held() const { return held_.load(std::memory_order_acquire); }
    std::size_t caches() const { return caches_.load(std::memory_order_acquire); }
    // What one cache may hold now.
    std::size_t cache_limit() const;

    void join() { caches_.fetch_add(1, std::memory_order_acq_rel); }
    void leave() { caches_.fetch_sub(1, std::memory_order_acq_rel); }
    void add(std::size_t n) { held_.fetch_add(n, std::memory_order_acq_rel); }
    void sub(std::size_t n) { held_.fetch_sub(n, std::memory_order_acq_rel); }

private:
    const CacheByteBounds bounds_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> caches_{0};
};
CacheLedger& raw_cache_ledger();
CacheLedger& processed_cache_ledger();

class RawSegmentCache {
public:
    explicit RawSegmentCache(BufferSizeSource buffer_size = settings_buffer_size(),
                             CacheLedger& ledger = raw_cache_ledger());
    ~RawSegmentCache();
    RawSegmentCache(const RawSegmentCache&) = delete;
    RawSegmentCache& operator=(const RawSegmentCache&) = delete;

    // Appends; removes the oldest while longer than buffer_size or above the byte bound.
    runtime::Task<void> add_segment(Segment segment);
    // The bytes of the segments held (as counted at the last change through this class).
    std::size_t bytes() const { return bytes_.load(std::memory_order_acquire); }
    // Removes the first entry of this order, if any.
    runtime::Task<void> remove_segment(std::int64_t order);
    // Removes entries whose pdt lies max_age_seconds or more in the past.
    runtime::Task<void> cleanup_old_segments(std::int64_t max_age_seconds);
    runtime::Task<void> clear();
    // Copy of the list (data shared).
    runtime::Task<std::vector<Segment>> get_all_segments();

    runtime::AsyncRwLock& lock() { return lock_; }
    // Only under lock(). Entries removed here directly are counted off at the next change.
    std::deque<Segment>& segments() { return segments_; }
    // How many segments were ever added: a reader that took the list and removed
    // what it took knows, while this stays put, that nothing new is there.
    std::uint64_t added() const { return added_.load(std::memory_order_acquire); }

    // Every later add notifies `wake`, so the reader can sleep until something comes
    // instead of looking on every tick. One listener at a time; the returned key ends
    // it in unwatch_adds(), unless another listener has taken its place since.
    std::uint64_t watch_adds(runtime::Wakeup wake);
    void unwatch_adds(std::uint64_t key);

private:
    // Under the write lock: counts the list again and settles the difference with the ledger.
    void recount_locked();

    BufferSizeSource buffer_size_;
    CacheLedger& ledger_;
    std::atomic<std::size_t> bytes_{0};
    runtime::AsyncRwLock lock_;
    std::deque<Segment> segments_;
    std::atomic<std::uint64_t> added_{0};
    std::mutex listener_mu_;
    std::optional<runtime::Wakeup> listener_;
    std::uint64_t listener_key_ = 0;
};

// The processed list as it stood at one change (descriptors, oldest first).
struct SegmentSnapshot {
    std::vector<SegmentInfo> segments;
    std::uint64_t version = 0;
};

class ProcessedSegmentCache {
public:
    explicit ProcessedSegmentCache(BufferSizeSource buffer_size = settings_buffer_size(),
                                   CacheLedger& ledger = processed_cache_ledger());
    ~ProcessedSegmentCache();
    ProcessedSegmentCache(const ProcessedSegmentCache&) = delete;
    ProcessedSegmentCache& operator=(const ProcessedSegmentCache&) = delete;

    // Appends; removes the oldest while longer than buffer_size or above the byte bound.
    runtime::Task<void> add_segment(Segment segment);
    std::size_t bytes() const { return bytes_.load(std::memory_order_acquire); }
    // First entry (oldest first) with exactly this name; data shared.
    runtime::Task<std::optional<Segment>> get_segment(std::string name);
    // The same without waiting, for the hot read path: false (and `out` untouched) when a
    // writer holds or waits for the list, which get_segment then waits for.
    bool try_get_segment(std::string_view name, std::optional<Segment>& out);
    runtime::Task<std::vector<SegmentInfo>> get_segments();
    // The same list, shared: built again only after the list changed, so readers that
    // poll it (every playlist request) take one reference instead of a copy each.
    runtime::Task<std::shared_ptr<const SegmentSnapshot>> snapshot();
    runtime::Task<std::vector<Segment>> get_all_segments();
    // Smallest order in the list, 0 when empty.
    runtime::Task<std::int64_t> lowest_order();
    runtime::Task<void> clear();

    std::int64_t min_order() const { return min_order_.load(std::memory_order_acquire); }
    std::int64_t last_updated() const { return last_updated_.load(std::memory_order_acquire); }

private:
    BufferSizeSource buffer_size_;
    CacheLedger& ledger_;
    std::atomic<std::size_t> bytes_{0};
    runtime::AsyncRwLock lock_;
    std::deque<Segment> segments_;
    std::atomic<std::int64_t> min_order_{0};
    std::atomic<std::int64_t> last_updated_;
    // Bumped under the write lock at every change of the list.
    std::atomic<std::uint64_t> version_{0};
    std::mutex snapshot_mu_;
    std::shared_ptr<const SegmentSnapshot> snapshot_;
};

}  // namespace pelorin::config
