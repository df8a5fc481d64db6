#include "config/segment_cache.hpp"

#include <spdlog/spdlog.h>

#include "config/settings_store.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::config {

namespace {

std::int64_t now_seconds() { return runtime::unix_seconds(std::chrono::system_clock::now()); }

}  // namespace

BufferSizeSource settings_buffer_size() {
    return [] { return get_settings()->buffer_size; };
}

// ---------------------------------------------------------------- raw

RawSegmentCache::RawSegmentCache(BufferSizeSource buffer_size) : buffer_size_(std::move(buffer_size)) {}

runtime::Task<void> RawSegmentCache::add_segment(Segment segment) {
    std::uint64_t limit = buffer_size_();
    std::optional<Segment> evicted;  // freed after the lock is released
    {
        auto guard = co_await lock_.write();
        segments_.push_back(std::move(segment));
        added_.fetch_add(1, std::memory_order_release);
        if (segments_.size() > limit) {
            evicted = std::move(segments_.front());
            segments_.pop_front();
        }
    }
    std::lock_guard lock(listener_mu_);
    if (listener_) listener_->notify();
}

std::uint64_t RawSegmentCache::watch_adds(runtime::Wakeup wake) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(wake);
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
            if (s.pdt && now - runtime::unix_seconds(*s.pdt) >= max_age_seconds) removed.push_back(std::move(s));
            else kept.push_back(std::move(s));
        }
        segments_.swap(kept);
    }
}

runtime::Task<void> RawSegmentCache::clear() {
    std::deque<Segment> old;
    {
        auto guard = co_await lock_.write();
        old.swap(segments_);
    }
    spdlog::debug("Cleared all segments from RawSegmentCache");
}

runtime::Task<std::vector<Segment>> RawSegmentCache::get_all_segments() {
    auto guard = co_await lock_.read();
    co_return std::vector<Segment>(segments_.begin(), segments_.end());
}

// ---------------------------------------------------------------- processed

ProcessedSegmentCache::ProcessedSegmentCache(BufferSizeSource buffer_size)
    : buffer_size_(std::move(buffer_size)), last_updated_(now_seconds()) {}

runtime::Task<void> ProcessedSegmentCache::add_segment(Segment segment) {
    std::uint64_t limit = buffer_size_();
    spdlog::debug("Adding segment to cache: name={}, order={}", segment.name, segment.order);
    std::optional<Segment> evicted;
    {
        auto guard = co_await lock_.write();
        segments_.push_back(std::move(segment));
        if (segments_.size() > limit) {
            evicted = std::move(segments_.front());
            segments_.pop_front();
        }
        std::int64_t lowest = 0;
        if (!segments_.empty()) {
            lowest = segments_.front().order;
            for (const auto& s : segments_) lowest = std::min(lowest, s.order);
        }
        min_order_.store(lowest, std::memory_order_release);
        last_updated_.store(now_seconds(), std::memory_order_release);
        version_.fetch_add(1, std::memory_order_release);
    }
    if (evicted) spdlog::debug("Removed oldest segment: name={}, order={}", evicted->name, evicted->order);
}

runtime::Task<std::optional<Segment>> ProcessedSegmentCache::get_segment(std::string name) {
    auto guard = co_await lock_.read();
    for (const auto& s : segments_)
        if (s.name == name) co_return s;
    co_return std::nullopt;
}

bool ProcessedSegmentCache::try_get_segment(std::string_view name, std::optional<Segment>& out) {
    auto guard = lock_.try_read();
    if (!guard) return false;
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
    fresh->version = version_.load(std::memory_order_acquire);
    fresh->segments.reserve(segments_.size());
    for (const auto& s : segments_) fresh->segments.push_back(s.info());
    std::lock_guard lock(snapshot_mu_);
    if (!snapshot_ || snapshot_->version < fresh->version) snapshot_ = fresh;
    co_return fresh;
}

runtime::Task<std::vector<Segment>> ProcessedSegmentCache::get_all_segments() {
    auto guard = co_await lock_.read();
    co_return std::vector<Segment>(segments_.begin(), segments_.end());
}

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
        min_order_.store(0, std::memory_order_release);
        last_updated_.store(now_seconds(), std::memory_order_release);
        version_.fetch_add(1, std::memory_order_release);
    }
    spdlog::debug("Cleared all segments from ProcessedSegmentCache");
}

}  // namespace pelorin::config
