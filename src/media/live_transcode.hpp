#pragma once
// The gate in front of the segment transcoder: decides whether a channel's segment is
// transcoded, serves recent results from a small cache, bounds the number of concurrent
// jobs in the process, and always hands back a usable segment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "media/transcode_stats.hpp"
#include "media/transcoder.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace pelorin::media {

struct TranscodeOutput {
    config::Bytes data;
    std::uint32_t duration_ms = 0;
    std::int64_t dts = 0;
};

// Queues one channel log row (level "ERROR", ...); never waits.
using ChannelLog = std::function<void(std::string_view level, std::string_view message)>;

struct LiveTranscodeRequest {
    std::string segment_name;
    config::Bytes data;
    std::uint32_t duration_ms = 0;
    std::int64_t original_dts = 0;  // the segment's order
    // The channel's current definition, read from its configuration watch.
    config::StreamConfig config;
    ChannelLog log_stream;
    // A segment waits for a transcoding slot no later than this; the original is used after it.
    std::optional<std::chrono::steady_clock::time_point> permit_deadline;
};

// Permits for concurrent transcodes: half the usable CPUs, at least one.
std::size_t transcode_permits(std::size_t cpus);

// Recently transcoded segments by "<channel>:<segment>", each kept as a private copy.
class TranscodedSegmentCache {
public:
    using SysTime = std::chrono::system_clock::time_point;
    static constexpr auto kMaxAge = std::chrono::seconds(60);
    static constexpr std::size_t kMaxEntries = 50;
    static constexpr std::size_t kEvictCount = 10;

    // A copy of the bytes when the entry is younger than a minute (or stored "in the future").
    std::optional<config::Bytes> lookup(const std::string& key, SysTime now) const;
    // Sweeps old entries, evicts the oldest ten at the size limit, then stores a copy.
    void insert(const std::string& key, std::span<const std::uint8_t> bytes, SysTime now);
    std::size_t size() const;

private:
    struct Entry {
        std::vector<std::uint8_t> bytes;
        SysTime stored_at;
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

class TranscodeGate {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    TranscodeGate(std::size_t permits, TranscodeStreamStates& states,
                  WallClock clock = [] { return std::chrono::system_clock::now(); });

    // Never fails: on any failure the input data comes back with its own duration and DTS.
    runtime::Task<TranscodeOutput> run(LiveTranscodeRequest request, TranscoderOptions options);

    TranscodedSegmentCache& cache() { return cache_; }
    std::size_t available_permits() const { return semaphore_.available(); }

private:
    runtime::AsyncSemaphore semaphore_;
    TranscodeStreamStates& states_;
    TranscodedSegmentCache cache_;
    WallClock clock_;
};

// The process-wide gate (TRANSCODE_SEMAPHORE, TRANSCODED_SEGMENT_CACHE), built on first use.
TranscodeGate& transcode_gate();

// Runs one segment through the process-wide gate.
runtime::Task<TranscodeOutput> live_transcode(LiveTranscodeRequest request, TranscoderOptions options);

}  // namespace pelorin::media
