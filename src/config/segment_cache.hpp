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

class RawSegmentCache {
public:
    explicit RawSegmentCache(BufferSizeSource buffer_size = settings_buffer_size());

    // Appends; removes the oldest when longer than buffer_size (one at most).
    runtime::Task<void> add_segment(Segment segment);
    // Removes the first entry of this order, if any.
    runtime::Task<void> remove_segment(std::int64_t order);
    // Removes entries whose pdt lies max_age_seconds or more in the past.
    runtime::Task<void> cleanup_old_segments(std::int64_t max_age_seconds);
    runtime::Task<void> clear();
    // Copy of the list (data shared).
    runtime::Task<std::vector<Segment>> get_all_segments();

    runtime::AsyncRwLock& lock() { return lock_; }
    // Only under lock().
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
    BufferSizeSource buffer_size_;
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
    explicit ProcessedSegmentCache(BufferSizeSource buffer_size = settings_buffer_size());

    runtime::Task<void> add_segment(Segment segment);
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
