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
  std::int32_t fetch_errors = 0;
  std::int32_t max_fetch_errors = 10;
  std::int32_t empty_playlists = 0;
  std::optional<SegmentBase> segment_base;
  // Times given to segments of playlists that carry no program date-time.
  std::optional<SysTime> last_clock_pdt;
  std::uint32_t last_clock_duration_ms = 0;
};

// Runs until a stop signal turns true (success) or a pass fails (its error).
runtime::Task<FetchResult> fetch_hls_segments_from_source(FetchInputs in);

// One media playlist: fetches, checks and hands off every segment not handled yet.
runtime::Task<FetchResult> process_media_playlist(const std::vector<MediaSegmentEntry>& segments, std::size_t index,
                                                  FetchInputs& in, HlsTaskState& st, const std::string& requested_base,
                                                  const std::string& final_base);

// Start time of a segment of a playlist without program date-times: the clock for the
// first, then one after the other by their durations, pulled back to the clock when the
// two drift apart by more than 30 s, and never within a second of the previous one
// (processed segments are named by the second).
SysTime clock_pdt(HlsTaskState& st, SysTime now, std::uint32_t duration_ms);

// EXTINF seconds to milliseconds; 5000 for a value that is not positive.
std::uint32_t extinf_ms(float seconds);

}  // namespace pelorin::ingest
