#pragma once
// Text of the live HLS media playlists (TS and MP4-boxed variants), built from
// the processed-segment descriptors of one channel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/segment.hpp"
#include "config/segment_cache.hpp"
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

// A live playlist's text without its per-viewer part (the query of each segment URI):
// the same for every viewer of one segment list, so it is built once per change.
struct PlaylistTemplate {
    std::string text;
    std::vector<std::size_t> cuts;  // offsets in `text` where a URI's query goes, ascending
};
PlaylistTemplate playlist_template(std::span<const config::SegmentInfo> segments, std::string_view stream,
                                   std::size_t window_size);
// The template with "?token=..." (and "&filter.tracks=..." for a filter, may be null)
// at each URI, in one buffer.
std::string render_playlist(const PlaylistTemplate& tpl, std::string_view token, const config::TrackFilter* filter);

// The template of a channel's list snapshot, shared by the requests that see the same
// snapshot with the same window.
std::shared_ptr<const PlaylistTemplate> shared_playlist_template(
    const std::shared_ptr<const config::SegmentSnapshot>& snapshot, const std::string& stream,
    std::size_t window_size);

// Live TS playlist. `filter` (may be null) is written back into every URI.
std::string generate_playlist(std::span<const config::SegmentInfo> segments, std::string_view stream,
                              std::string_view token, const config::TrackFilter* filter,
                              std::size_t window_size);

}  // namespace pelorin::viewer
