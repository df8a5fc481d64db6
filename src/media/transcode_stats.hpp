#pragma once
// Per-channel transcoding counters (TRANSCODE_STREAM_STATES) and the per-segment statistics lines.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "media/segment_analysis.hpp"

namespace pelorin::media {

struct TranscodeStreamState {
    std::uint64_t segment_count = 0;
    std::uint64_t failed_segments = 0;
    double success_rate = 100.0;
    std::uint32_t consecutive_corruptions = 0;

    bool operator==(const TranscodeStreamState&) const = default;
};

// One finished job's figures, as the statistics see them.
struct TranscodeOutcome {
    std::optional<TimingInfo> timing;
    std::string_view stream_name;
    std::string_view segment_name;
    std::string_view strategy;
    std::uint64_t processing_time_ms = 0;
    double cpu_percent = 0.0;
    std::uint64_t memory_kb = 0;
    bool success = false;
    bool original_dts_preserved = false;
};

// Channel name -> state. Every operation is short and never waits on anything but the lock.
class TranscodeStreamStates {
public:
    std::optional<TranscodeStreamState> get(const std::string& stream_name) const;
    // Counts one outcome (creating the channel's record on its first) and writes the statistics lines.
    void record(const TranscodeOutcome& outcome);
    void remove(const std::string& stream_name);
    // Drops the records of channels that are not in `running`.
    void retain(const std::unordered_set<std::string>& running);
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, TranscodeStreamState> states_;
};

// TRANSCODE_STREAM_STATES: the process-wide record set.
TranscodeStreamStates& transcode_stream_states();

// Counts a finished job in the process-wide records.
void record_transcode_stats(const TranscodeOutcome& outcome);

}  // namespace pelorin::media
