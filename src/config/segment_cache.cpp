/*
 * Holds a channel's raw and processed segments in lists bounded by count and by bytes. Both kinds
 * add through append_bounded, which drops from the front and uses settle to keep the cache's own
 * byte count in step with the ledger it shares with other caches. Lists change under the write
 * lock, and removed segments are moved out so their buffers are released after it. The raw cache
 * then wakes a listener after an add, while the processed cache bumps a version that snapshot
 * compares to decide whether its shared listing is still current.
 */
#include "config/segment_cache.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "config/settings_store.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::config {

namespace {

std::int64_t now_seconds() { return runtime::unix_seconds(std::chrono::system_clock::now()); }

// Counts the full size for each entry, even if its buffer is also shared with another list or a
// reader.
std::size_t list_bytes(const std::deque<Segment>& list) {
    std::size_t n = 0;
    for (const auto& s : list) n += s.data.size();
    return n;
}

// Settles a cache's count with its ledger after its list changed (under its write lock).
void settle(std::atomic<std::size_t>& counted, std::size_t now, CacheLedger& ledger) {
    // The counts are unsigned, so the direction is chosen before subtracting: going from 10 MiB to
    // 7 MiB takes 3 MiB off the ledger, and no change subtracts 0.
    const std::size_t before = counted.exchange(now, std::memory_order_acq_rel);
    if (now > before) ledger.add(now - before);
    else ledger.sub(before - now);
}

// Appends under the write lock, dropping the oldest into `dropped` (freed by the caller after
// the lock) while the list holds more than the byte limits allow, then one more when it is
// longer than `count`. The bytes of the new segment are made room for before it counts, so the
// ledger's total never passes its bound on account of a segment that still had older ones to drop.
void append_bounded(std::deque<Segment>& list, Segment segment, std::uint64_t count, std::atomic<std::size_t>& counted,
                    CacheLedger& ledger, std::vector<Segment>& dropped) {
    const std::size_t incoming = segment.data.size();
    // Counted afresh from the list, since holders of RawSegmentCache::lock() may have removed
    // entries directly. Settling first lets the limits below be compared with true numbers.
    std::size_t held = list_bytes(list);
    settle(counted, held, ledger);
    const std::size_t limit = ledger.cache_limit();
    const auto over = [&] {
        // With a limit of 128 MiB, 120 held and 10 incoming, 130 is over; dropping a front segment
        // of 6 leaves 114 + 10 = 124, which fits. The ledger is read again on each pass because
        // other caches change it meanwhile.
        return held + incoming > limit || ledger.held() + incoming > ledger.bounds().total;
    };
    // An empty list ends the loop even when still over, which is how a single oversized segment
    // gets in.
    while (!list.empty() && over()) {
        held -= list.front().data.size();
        dropped.push_back(std::move(list.front()));
        list.pop_front();
        settle(counted, held, ledger);
    }
    list.push_back(std::move(segment));
    held += incoming;
    if (list.size() > count) {
        held -= list.front().data.size();
        dropped.push_back(std::move(list.front()));
        list.pop_front();
    }
    settle(counted, held, ledger);
}

}  // namespace

// The setting is looked up at each call, not captured when the cache is built.
BufferSizeSource settings_buffer_size() {
    return [] { return get_settings()->buffer_size; };
}

std::size_t CacheLedger::cache_limit() const {
    // At least 1, so that a ledger no cache has joined does not divide by zero. With the processed
    // bounds, three caches get 384 / 3 = 128 MiB each and four get 96 MiB.
    const std::size_t n = std::max<std::size_t>(caches(), 1);
    return std::min(bounds_.per_cache, bounds_.total / n);
}

CacheLedger& raw_cache_ledger() {
    static CacheLedger ledger(raw_cache_bounds);
    return ledger;
}

CacheLedger& processed_cache_ledger() {
    static CacheLedger ledger(processed_cache_bounds);
    return ledger;
}

// ---------------------------------------------------------------- raw

RawSegmentCache::RawSegmentCache(BufferSizeSource buffer_size, CacheLedger& ledger)
    : buffer_size_(std::move(buffer_size)), ledger_(ledger) {
    // Joining can shrink the share of the caches already there; they shed the excess at their next
    // add.
    ledger_.join();
}

RawSegmentCache::~RawSegmentCache() {
    // Hands back exactly what this cache last counted; without it the other caches would go on
    // evicting for bytes nobody holds.
    ledger_.sub(bytes_.load(std::memory_order_acquire));
    ledger_.leave();
}

void RawSegmentCache::recount_locked() { settle(bytes_, list_bytes(segments_), ledger_); }

runtime::Task<void> RawSegmentCache::add_segment(Segment segment) {
    std::uint64_t limit = buffer_size_();
    std::vector<Segment> evicted;  // freed after the lock is released
    {
        auto guard = co_await lock_.write();
        append_bounded(segments_, std::move(segment), limit, bytes_, ledger_, evicted);
        added_.fetch_add(1, std::memory_order_release);
    }
    // Notified after the write lock is released, so the woken reader does not run straight into
    // it. No suspension may happen while this std::mutex is held, as the thread that locked it
    // must unlock it.
    std::lock_guard lock(listener_mu_);
    if (listener_) listener_->notify();
}

std::uint64_t RawSegmentCache::watch_adds(runtime::Wakeup wake) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(wake);
    // Replaces any earlier listener. If A got key 1 and B then got 2, A's late unwatch_adds(1)
    // matches nothing and B stays registered.
    return ++listener_key_;
}

void RawSegmentCache::unwatch_adds(std::uint64_t key) {
    std::lock_guard lock(listener_mu_);
    if (key == listener_key_) listener_.reset();
}

runtime::Task<void> RawSegmentCache::remove_segment(std::int64_t order) {
    std::optional<Segment> removed;
    {
        auto guard = co_await lock_.write();
        auto it = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) { return s.order == order; });
        if (it != segments_.end()) {
            removed = std::move(*it);
            segments_.erase(it);
        }
        // Done even when no entry matched, which also picks up entries removed directly through
        // segments().
        recount_locked();
    }
    if (removed) spdlog::debug("Removed segment with order {} from RawSegmentCache", order);
}

runtime::Task<void> RawSegmentCache::cleanup_old_segments(std::int64_t max_age_seconds) {
    std::int64_t now = now_seconds();
    std::vector<Segment> removed;
    {
        auto guard = co_await lock_.write();
        std::deque<Segment> kept;
        for (auto& s : segments_) {
            // Entries without a pdt are kept whatever their age. An age equal to the maximum is
            // already old enough to go.
            if (s.pdt && now - runtime::unix_seconds(*s.pdt) >= max_age_seconds) removed.push_back(std::move(s));
            else kept.push_back(std::move(s));
        }
        segments_.swap(kept);
        recount_locked();
    }
}

runtime::Task<void> RawSegmentCache::clear() {
    std::deque<Segment> old;
    {
        auto guard = co_await lock_.write();
        old.swap(segments_);
        recount_locked();
    }
    spdlog::debug("Cleared all segments from RawSegmentCache");
}

runtime::Task<std::vector<Segment>> RawSegmentCache::get_all_segments() {
    auto guard = co_await lock_.read();
    co_return std::vector<Segment>(segments_.begin(), segments_.end());
}

// ---------------------------------------------------------------- processed

ProcessedSegmentCache::ProcessedSegmentCache(BufferSizeSource buffer_size, CacheLedger& ledger)
    : buffer_size_(std::move(buffer_size)), ledger_(ledger), last_updated_(now_seconds()) {
    ledger_.join();
}

ProcessedSegmentCache::~ProcessedSegmentCache() {
    ledger_.sub(bytes_.load(std::memory_order_acquire));
    ledger_.leave();
}

runtime::Task<void> ProcessedSegmentCache::add_segment(Segment segment) {
    std::uint64_t limit = buffer_size_();
    spdlog::debug("Adding segment to cache: name={}, order={}", segment.name, segment.order);
    std::vector<Segment> evicted;  // freed after the lock is released
    {
        auto guard = co_await lock_.write();
        append_bounded(segments_, std::move(segment), limit, bytes_, ledger_, evicted);
        std::int64_t lowest = 0;
        // Can be empty even after an add: with a count limit of 0, the first segment is dropped
        // again at once.
        if (!segments_.empty()) {
            lowest = segments_.front().order;
            // Scans the whole list because the list is in arrival order, which need not be the
            // order of the numbers.
            for (const auto& s : segments_) lowest = std::min(lowest, s.order);
        }
        min_order_.store(lowest, std::memory_order_release);
        last_updated_.store(now_seconds(), std::memory_order_release);
        version_.fetch_add(1, std::memory_order_release);
    }
    for (const auto& e : evicted) spdlog::debug("Removed oldest segment: name={}, order={}", e.name, e.order);
}

// The name is taken by value because the coroutine may suspend for the lock, by which time a view
// of the caller's text could dangle.
runtime::Task<std::optional<Segment>> ProcessedSegmentCache::get_segment(std::string name) {
    auto guard = co_await lock_.read();
    for (const auto& s : segments_)
        if (s.name == name) co_return s;
    co_return std::nullopt;
}

bool ProcessedSegmentCache::try_get_segment(std::string_view name, std::optional<Segment>& out) {
    auto guard = lock_.try_read();
    if (!guard) return false;
    // Reset only once the lock is held. A true result with an empty `out` therefore means the name
    // is not in the list, while false means no answer yet.
    out.reset();
    for (const auto& s : segments_)
        if (s.name == name) {
            out = s;
            break;
        }
    return true;
}

runtime::Task<std::vector<SegmentInfo>> ProcessedSegmentCache::get_segments() {
    std::vector<SegmentInfo> out;
    auto guard = co_await lock_.read();
    out.reserve(segments_.size());
    for (const auto& s : segments_) out.push_back(s.info());
    co_return out;
}

runtime::Task<std::shared_ptr<const SegmentSnapshot>> ProcessedSegmentCache::snapshot() {
    // A snapshot of the current version is the list as it stands (a change under way
    // has not bumped the version yet, so the reader simply comes before it).
    {
        std::lock_guard lock(snapshot_mu_);
        if (snapshot_ && snapshot_->version == version_.load(std::memory_order_acquire)) co_return snapshot_;
    }
    auto guard = co_await lock_.read();
    auto fresh = std::make_shared<SegmentSnapshot>();
    // Writers bump the version under the write lock, so under the read lock this number and the
    // list belong together.
    fresh->version = version_.load(std::memory_order_acquire);
    fresh->segments.reserve(segments_.size());
    for (const auto& s : segments_) fresh->segments.push_back(s.info());
    std::lock_guard lock(snapshot_mu_);
    // Several readers may build at once. One that built version 7 must not replace a stored
    // version 8, though it still returns its own 7.
    if (!snapshot_ || snapshot_->version < fresh->version) snapshot_ = fresh;
    co_return fresh;
}

runtime::Task<std::vector<Segment>> ProcessedSegmentCache::get_all_segments() {
    auto guard = co_await lock_.read();
    co_return std::vector<Segment>(segments_.begin(), segments_.end());
}

// Walks the list under the read lock, whereas min_order() returns the value stored at the last
// change without waiting.
runtime::Task<std::int64_t> ProcessedSegmentCache::lowest_order() {
    auto guard = co_await lock_.read();
    if (segments_.empty()) co_return 0;
    std::int64_t lowest = segments_.front().order;
    for (const auto& s : segments_) lowest = std::min(lowest, s.order);
    co_return lowest;
}

runtime::Task<void> ProcessedSegmentCache::clear() {
    std::deque<Segment> old;
    {
        auto guard = co_await lock_.write();
        old.swap(segments_);
        // Returns the cache's whole count to the ledger, making room for the other caches at once,
        // even if readers still hold the buffers.
        settle(bytes_, 0, ledger_);
        min_order_.store(0, std::memory_order_release);
        last_updated_.store(now_seconds(), std::memory_order_release);
        version_.fetch_add(1, std::memory_order_release);
    }
    spdlog::debug("Cleared all segments from ProcessedSegmentCache");
}

}  // namespace pelorin::config
