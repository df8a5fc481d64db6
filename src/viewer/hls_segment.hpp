#pragma once
// Body of a live TS segment reply, optionally cut down to the viewer's tracks.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/segment.hpp"
#include "config/track_filter.hpp"

namespace pelorin::viewer {

// Keeps the 188-byte packets of PID 0, the PMT PID and the chosen video/audio
// streams (tracks counted from 1 in PMT order); tables are copied unchanged.
// A trailing partial packet is dropped; packets with a bad sync byte are skipped.
std::expected<std::vector<std::uint8_t>, std::string> filter_ts_segment(std::span<const std::uint8_t> data,
                                                                        const config::TrackFilter& filter);

struct SegmentBody {
    config::Bytes bytes;  // shares the cached buffer whenever nothing was cut out
    bool filter_given = false;
};

// The reply body for a cached segment: the cached bytes themselves without a
// filter or with one naming no track; the filtered bytes otherwise, falling
// back to the cached bytes when filtering fails.
SegmentBody segment_body(const config::Segment& segment, const config::TrackFilter* filter);

}  // namespace pelorin::viewer
