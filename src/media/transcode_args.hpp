#pragma once
// The ffmpeg command line for re-encoding one MPEG-TS segment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/stream_config.hpp"

namespace pelorin::media {

// Output picture size from a `resolution` setting: "1080p", "720p", "480p" or "<W>x<H>"
// with plain unsigned 32-bit decimals; nullopt for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_scale(const std::optional<std::string>& resolution);

// The -vf chain: "scale=W:H:flags=lanczos,setdar=16/9", or "setdar=16/9" without a scale.
std::string video_filter_chain(const std::optional<std::string>& resolution);

struct FfmpegArgsInput {
    std::string_view segment_name;
    std::string input_path;
    std::string output_path;
    const config::TranscodeSettings& settings;
    bool transcode = true;
    std::uint32_t audio_streams = 0;  // audio streams found in the segment
    // Absent before the channel's first counted outcome.
    std::optional<std::uint64_t> stream_segment_count;
};

// Arguments after the program name. Writes the INFO/WARN lines about its audio and
// flag choices while it builds the list.
std::vector<std::string> build_ffmpeg_args(const FfmpegArgsInput& in);

}  // namespace pelorin::media
