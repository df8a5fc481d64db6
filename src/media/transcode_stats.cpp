/*
 * Keeps counters per channel name in one map behind a shared mutex: get and size read under a
 * shared lock, while record, remove and retain hold it exclusively. Finished jobs come in through
 * record_transcode_stats, which updates the process-wide instance.
 */
#include "media/transcode_stats.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace pelorin::media {

// Returns a copy, so a later remove or retain cannot invalidate what the caller holds.
std::optional<TranscodeStreamState> TranscodeStreamStates::get(const std::string& stream_name) const {
    std::shared_lock lock(mutex_);
    const auto it = states_.find(stream_name);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

void TranscodeStreamStates::record(const TranscodeOutcome& o) {
    // The lines are written under the lock so that one channel's lines never interleave.
    std::unique_lock lock(mutex_);
    // Inserts a default record only if the name is new; an existing one is left as it is.
    auto& st = states_.try_emplace(std::string(o.stream_name)).first->second;
    st.segment_count += 1;
    if (!o.success) st.failed_segments += 1;
    // A corrupt segment extends the streak and an intact one resets it to 0; an outcome without
    // timing leaves it unchanged.
    if (o.timing) st.consecutive_corruptions = o.timing->corruption ? st.consecutive_corruptions + 1 : 0;
    // segment_count was raised above, so the divisor is at least 1. One failure in four outcomes
    // gives 75.0.
    st.success_rate = static_cast<double>(st.segment_count - st.failed_segments) /
                      static_cast<double>(st.segment_count) * 100.0;
    if (o.timing) {
        const auto& t = *o.timing;
        // If a record's first outcome has no timing, this line is not written for that record
        // later either.
        if (st.segment_count == 1)
            spdlog::info("Recorded original timeline base for {}: {} ({:.6f}s) - PRESERVING as-is", o.stream_name,
                         t.first_dts, static_cast<double>(t.first_dts) / 90000.0);
        spdlog::info(
            "PRESERVING original DTS for {} (segment #{}): first_dts={} ({:.6f}s), last_dts={} ({:.6f}s), duration={}ms",
            o.segment_name, st.segment_count, t.first_dts, static_cast<double>(t.first_dts) / 90000.0, t.last_dts,
            static_cast<double>(t.last_dts) / 90000.0, t.duration / 90);
        spdlog::info("Stats for {} (segment #{}): strategy={}, original_dts_preserved={}, corruption={}, "
                     "consecutive_corruptions={}",
                     o.segment_name, st.segment_count, o.strategy, o.original_dts_preserved, t.corruption,
                     st.consecutive_corruptions);
    }
    spdlog::info("Stream '{}' segment '{}' stats: {}ms, CPU={:.1f}%, Memory={:.2f}MB, success_rate={:.1f}%, "
                 "original_DTS_preserved={}",
                 o.stream_name, o.segment_name, o.processing_time_ms, o.cpu_percent,
                 static_cast<double>(o.memory_kb) / 1024.0, st.success_rate, o.original_dts_preserved);
}

void TranscodeStreamStates::remove(const std::string& stream_name) {
    std::unique_lock lock(mutex_);
    states_.erase(stream_name);
}

void TranscodeStreamStates::retain(const std::unordered_set<std::string>& running) {
    std::unique_lock lock(mutex_);
    // An empty set clears the whole map.
    std::erase_if(states_, [&](const auto& entry) { return !running.contains(entry.first); });
}

std::size_t TranscodeStreamStates::size() const {
    std::shared_lock lock(mutex_);
    return states_.size();
}

// Created on first use; the language makes that initialization thread-safe.
TranscodeStreamStates& transcode_stream_states() {
    static TranscodeStreamStates states;
    return states;
}

void record_transcode_stats(const TranscodeOutcome& outcome) { transcode_stream_states().record(outcome); }

}  // namespace pelorin::media
