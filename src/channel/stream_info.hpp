#pragma once
// The channel's media description, read from a segment with the FFmpeg libraries.
#include <cstdint>
#include <string>
#include <vector>

#include "channel/stats.hpp"
#include "config/segment.hpp"

namespace pelorin::channel {

// 640 -> "640bps", 128000 -> "128k", 1500000 -> "1.5M".
std::string format_bitrate(std::uint64_t bits_per_second);

// Analyses the first segment of the list (blocking: file writing and probing).
// Never fails: what cannot be read gives the fallback description.
StreamInfo extract_stream_info(const std::vector<config::Segment>& segments);

}  // namespace pelorin::channel
