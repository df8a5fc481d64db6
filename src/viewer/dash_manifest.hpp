#pragma once
// Dynamic MPD document listing a channel's recent key-frame segments as they
// sit in the cache (TS segments, no repackaging), each at its real start on one
// timeline per channel run (a SegmentTimeline inside the SegmentList).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/segment.hpp"

namespace pelorin::viewer {

// "PT6.0S": seconds with one decimal, an exact tie rounded to the even digit.
std::string dash_duration_text(std::uint32_t duration_ms);

// &, <, >, " and ' as XML entities.
std::string xml_escape(std::string_view text);

// Content type of a DASH segment reply by the ending of the request tail.
std::string_view dash_segment_content_type(std::string_view tail);

// One timeline per channel run (the life of its processed cache): the availability
// start is the start, on the server's clock, of the first segment the run served, and
// never changes; each segment's time on it is the segment's own start from there,
// fixed the first time it is announced (never before the previous one's end), so
// every fetch announces the same times. Shared by every manifest request; the lock
// covers only the work on one channel's entry.
class AvailabilityStarts {
public:
    struct Placed {
        std::int64_t t_ms = 0;  // from the availability start
        std::uint32_t d_ms = 0;
    };
    struct Timeline {
        config::UtcTime availability_start;
        std::vector<Placed> entries;  // one per listed segment, in list order
    };
    // `run` tells runs of one channel apart. `now` places segments the pipeline has
    // not placed (they end at now, one after the other).
    Timeline place(std::string_view stream, const void* run, std::span<const config::SegmentInfo* const> listed,
                   config::UtcTime now);

private:
    struct Kept {
        const void* run = nullptr;
        config::UtcTime availability_start;
        std::map<std::int64_t, Placed> by_order;  // of the segments listed lately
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
    AvailabilityStarts* starts = nullptr;  // none: a timeline of this document alone
    const void* run = nullptr;             // the channel run the segments belong to
};

std::string generate_mpd(const MpdInput& in);

}  // namespace pelorin::viewer
