#pragma once
// Dynamic MPD document listing a channel's recent key-frame segments as they
// sit in the cache (TS segments, no repackaging).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/segment.hpp"

namespace pelorin::viewer {

// "PT6.0S": seconds with one decimal, an exact tie rounded to the even digit.
std::string dash_duration_text(std::uint32_t duration_ms);

// &, <, >, " and ' as XML entities.
std::string xml_escape(std::string_view text);

// Content type of a DASH segment reply by the ending of the request tail.
std::string_view dash_segment_content_type(std::string_view tail);

struct MpdInput {
    std::span<const config::SegmentInfo> segments;  // the whole cache list, oldest first
    std::string_view stream;
    std::string_view token;
    std::size_t window_size = 0;
    std::uint64_t bandwidth_bps = 0;  // the channel's bit rate; 0 when not known yet
    std::function<config::UtcTime()> now;  // defaults to the system clock
};

std::string generate_mpd(const MpdInput& in);

}  // namespace pelorin::viewer
