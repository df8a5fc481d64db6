#pragma once
// Re-encodes one MPEG-TS segment by running the ffmpeg program on temporary files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/paths.hpp"
#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "media/process_monitor.hpp"
#include "media/segment_analysis.hpp"
#include "media/transcode_stats.hpp"
#include "runtime/task.hpp"

namespace pelorin::media {

struct TranscoderOptions {
    // The ffmpeg_path of the configuration paths (see transcoder_options()).
    std::string ffmpeg_path = "ffmpeg";
    runtime::Duration time_limit = std::chrono::seconds(15);
    std::filesystem::path temp_dir;  // empty: system_temp_dir()
    // An output beyond this is a failed job rather than a memory spike.
    std::size_t max_output_bytes = 256u << 20;
    // Kept small: only ffmpeg's error text is wanted, and a chatty child must not use much memory.
    std::size_t max_message_bytes = 1u << 20;
    MonitorOptions monitor;
};

// Production options: the ffmpeg program of the directory layout, 15 s per child.
TranscoderOptions transcoder_options(const config::ConfigPaths& paths);

struct TranscodeJob {
    std::string segment_name;
    std::string stream_name;
    config::Bytes data;
    std::uint32_t duration_ms = 0;
    std::int64_t original_dts = 0;  // the segment's order, handed over as its original DTS
    config::TranscodeSettings settings;
    bool transcode = true;
    std::optional<TranscodeStreamState> stream_state;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

struct TranscodeResult {
    // "original_dts_preserved" on success, else the failure kind.
    std::string strategy;
    std::optional<TimingInfo> timing;
    // The ffmpeg output; present only when the job succeeded.
    std::optional<config::Bytes> data;
    std::uint64_t processing_time_ms = 0;
    double cpu_percent = 0.0;
    std::uint64_t memory_kb = 0;
    std::int64_t final_dts = 0;
    std::uint32_t ffmpeg_pid = 0;
    bool original_dts_preserved = false;
};

// nullopt only when the input temporary file cannot be created or written. Every other
// failure is a result without `data`. Temporary files are gone when this returns.
runtime::Task<std::optional<TranscodeResult>> transcode_segment(TranscodeJob job, TranscoderOptions options = {});

}  // namespace pelorin::media
