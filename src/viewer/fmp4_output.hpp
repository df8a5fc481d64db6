#pragma once
// MP4-boxed HLS variant: the live TS segments wrapped, byte for byte, in a
// fixed 44-byte moov/mvhd + mdat header, and the playlist that lists them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/segment.hpp"
#include "runtime/text.hpp"

namespace pelorin::viewer {

inline constexpr std::size_t kFmp4HeaderSize = 44;

// moov(36){mvhd(28): version/flags 0, times 0, timescale 1000, duration 0}, then the
// mdat box header whose size is ts_size + 8 in 32-bit arithmetic.
std::array<std::uint8_t, kFmp4HeaderSize> fmp4_header(std::size_t ts_size);

// Header followed by the TS bytes, in one buffer reserved for N + 1024 bytes.
std::vector<std::uint8_t> build_fmp4_segment(std::span<const std::uint8_t> ts);

// Every ".ts" replaced by ".fmp4" and the reverse: playlist URIs and cache keys.
using runtime::replace_all;
inline std::string fmp4_cache_key(std::string_view tail) { return replace_all(tail, ".fmp4", ".ts"); }

std::string generate_fmp4_playlist(std::span<const config::SegmentInfo> segments, std::string_view stream,
                                   std::string_view token, std::size_t window_size);

}  // namespace pelorin::viewer
