#pragma once
// Dynamic MPD document listing a channel's recent key-frame segments as they
// sit in the cache (TS segments, no repackaging).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/segment.hpp"

namespace pelorin::viewer {

// "PT6.0S": seconds with one decimal, an exact tie rounded to the even digit.
std::string dash_duration_text(std::uint32_t duration_ms);

// &, <, >, " and ' as XML entities.
std::string xml_escape(std::string_view text);

// Content type of a DASH segment reply by the ending of the request tail.
std::string_view dash_segment_content_type(std::string_view tail);

// The availability start given to each channel's document while its first listed
// segment stays the same, for segments that carry no usable date of their own.
// Shared by every manifest request; the lock covers only the lookup.
class AvailabilityStarts {
public:
    // The start kept for this first segment, else `fresh`, kept from now on.
    config::UtcTime remember(std::string_view stream, std::string_view first_name, std::int64_t first_order,
                             config::UtcTime fresh);

private:
    struct Kept {
        std::string first_name;
        std::int64_t first_order = 0;
        config::UtcTime start;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Kept> kept_;
};

struct MpdInput {
    std::span<const config::SegmentInfo> segments;  // the whole cache list, oldest first
    std::string_view stream;
    std::string_view token;
    std::size_t window_size = 0;
    std::uint64_t bandwidth_bps = 0;  // the channel's bit rate; 0 when not known yet
    std::function<config::UtcTime()> now;  // defaults to the system clock
    AvailabilityStarts* starts = nullptr;  // none: an undated first segment's start is worked out afresh
};

std::string generate_mpd(const MpdInput& in);

}  // namespace pelorin::viewer
