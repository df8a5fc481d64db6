#pragma once
// The HLS source task: polls a channel's playlist and hands new segments to its raw cache.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ingest/fetch_common.hpp"
#include "ingest/hls_playlist.hpp"

namespace pelorin::ingest {

enum class SegmentBase { Original, Final };
std::string_view to_string(SegmentBase base);

struct HistoryEntry {
  std::string uri;
  std::string stream;
  std::int64_t order = 0;
};

// State of one HLS task, kept across passes.
struct HlsTaskState {
  std::string name;
  std::unordered_set<std::string> processed_uris;
  std::deque<HistoryEntry> segment_history;
  std::optional<std::string> current_playlist_url;
  // Master playlists met in a row while following variants (a variant should be a media playlist).
  std::int32_t master_depth = 0;
  std::int32_t fetch_errors = 0;
  std::int32_t max_fetch_errors = 10;
  std::int32_t empty_playlists = 0;
  // The live target duration of the last media playlist (0 before the first): a segment's deadline.
  std::uint64_t target_duration = 0;
  // Segments in a row refused as over the cap; each one backs off as a failed playlist does.
  std::int32_t oversize_segments = 0;
  std::optional<SegmentBase> segment_base;
  // Times given to segments of playlists that carry no program date-time.
  std::optional<SysTime> last_clock_pdt;
  std::uint32_t last_clock_duration_ms = 0;
  // The first media playlist of a source is cut to the live edge (and to what a
  // previous run left off); later ones are taken whole.
  bool first_pass_done = false;
};

// Master playlists followed in a row before the walk gives up (a variant that is itself a
// master, or one naming itself, would otherwise be fetched for ever).
inline constexpr std::int32_t max_master_depth = 3;

// Runs until a stop signal turns true (success) or a pass fails (its error).
runtime::Task<FetchResult> fetch_hls_segments_from_source(FetchInputs in);

// One media playlist: fetches, checks and hands off every segment not handled yet.
// `media_sequence` numbers the first entry.
runtime::Task<FetchResult> process_media_playlist(const std::vector<MediaSegmentEntry>& segments, std::size_t index,
                                                  FetchInputs& in, HlsTaskState& st, const std::string& requested_base,
                                                  const std::string& final_base, std::uint64_t media_sequence = 0);

// The first entry a pass starting after `resume` takes: the one after the entry that is
// the resume point (the same URI, or the same media sequence number, with a date that
// agrees when both have one; else the first dated after it), 0 when the playlist does
// not reach back to it. `dated` holds each entry's date, when it has one.
std::size_t first_after_resume(const std::vector<MediaSegmentEntry>& segments,
                               const std::vector<std::optional<SysTime>>& dated, std::uint64_t media_sequence,
                               const ResumePoint& resume);

// Start time of a segment of a playlist without program date-times. The newest entry of
// the playlist starts now and earlier ones go back by their durations (at most 30 s back,
// so the raw cache's one-minute age limit never drops a first pass); later segments follow
// on from the one before by its duration, while that stays within 30 s of the estimate.
// Never later than `now`. `behind` is the total duration of this entry and the ones after
// it, the newest excluded.
SysTime clock_pdt(HlsTaskState& st, SysTime now, std::chrono::milliseconds behind, std::uint32_t duration_ms);

// EXTINF seconds to milliseconds; 5000 for a value that is not positive.
std::uint32_t extinf_ms(float seconds);

}  // namespace pelorin::ingest
