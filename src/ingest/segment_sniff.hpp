#pragma once
// Content checks of fetched segment bodies.
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorin::ingest {

// "MPEG-TS", "MP4", "WebM" or "Unknown", by the first bytes.
std::string_view detect_segment_format(std::span<const std::uint8_t> body);

// An HTML/XML error page (first non-blank byte "<") or a playlist ("#EXTM3U") served
// where a segment was expected.
bool is_text_page(std::span<const std::uint8_t> body);

// The HLS acceptance rules. Writes the DEBUG/WARN lines itself; `url` must already be
// safe to log.
bool accept_hls_segment_body(std::span<const std::uint8_t> body, std::string_view url, std::string_view stream_name);

}  // namespace pelorin::ingest
