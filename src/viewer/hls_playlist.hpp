#pragma once
// Text of the live HLS media playlists (TS and MP4-boxed variants), built from
// the processed-segment descriptors of one channel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/segment.hpp"
#include "config/track_filter.hpp"

namespace pelorin::viewer {

// Percent-encodes every byte outside the URI unreserved set (A-Z a-z 0-9 - . _ ~),
// so a token can never end a query value or a line. Ordinary tokens pass unchanged.
std::string percent_encode(std::string_view text);

// Target duration in whole seconds: the longest key-frame segment of the whole
// list, rounded up; 5 when the list has no key-frame segment.
std::uint64_t target_duration_seconds(std::span<const config::SegmentInfo> segments);

// The key-frame segments sorted by order (stable), cut to the last `window_size`.
// Pointers into `segments`.
std::vector<const config::SegmentInfo*> playlist_window(std::span<const config::SegmentInfo> segments,
                                                       std::size_t window_size);

// "6.000" for 6000 ms: seconds with exactly three decimals.
std::string extinf_seconds(std::uint32_t duration_ms);

// The segment's name without a leading "{stream}/" (removed once), else whole.
std::string_view relative_segment_name(std::string_view name, std::string_view stream);

// Log form: "TrackFilter { video_tracks: [1], audio_tracks: [2], original_order: [Video(1), Audio(2)] }".
std::string track_filter_text(const config::TrackFilter& filter);
// "None", or "Some(" + the form above + ")".
std::string track_filter_text(const config::TrackFilter* filter);

// Live TS playlist. `filter` (may be null) is written back into every URI.
std::string generate_playlist(std::span<const config::SegmentInfo> segments, std::string_view stream,
                              std::string_view token, const config::TrackFilter* filter,
                              std::size_t window_size);

}  // namespace pelorin::viewer
