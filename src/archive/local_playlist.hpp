#pragma once
// Timeshift playlists of a channel's local archive and the status of a window,
// both read from the index tree only (a playlist reads at most five segments, to
// put them into the segment cache ahead of the viewer).
#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manager.hpp"
#include "archive/segment_cache.hpp"
#include "runtime/task.hpp"

namespace pelorin::archive {

// The playlist of a window that holds nothing. Its CR LF / LF mix is what players
// have always been sent.
inline constexpr std::string_view kEmptyArchivePlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXT-X-ENDLIST\n";

// What playlist building needs of a manager, copied so the work can leave the task.
struct PlaylistSource {
  std::shared_ptr<const ArchiveSetup> setup;
  bool enabled = false;
};
PlaylistSource playlist_source(const ArchiveManager& manager);

// The playlist of [start, start + duration] (to now without a duration: the
// streaming form). `encoded_token` is already percent-encoded; empty gives bare
// names. The first entries are put into `cache`. Errors are the texts of unreadable
// or malformed index files and of a window whose end cannot be represented.
std::expected<std::string, std::string> local_archive_playlist_now(const PlaylistSource& source,
                                                                   std::int64_t start_time,
                                                                   std::optional<std::int64_t> duration,
                                                                   std::string_view encoded_token,
                                                                   SegmentCache& cache, std::int64_t now);

// A playlist lists at most this many segments (five and a half days of 5-second
// segments, some 12 MB of text); the playlist of a longer window is refused with
// kPlaylistTooLong, never built.
inline constexpr std::size_t kMaxPlaylistEntries = 100'000;
inline constexpr std::string_view kPlaylistTooLong = "The window lists more segments than a playlist may hold";

// What a playlist is built from, read from the index files: taken under the
// manager's lock, built outside it, so a long window never holds the recorder.
// `text` is the whole playlist when the indexes already decide it (the empty one).
struct PlaylistSnapshot {
  std::optional<std::string> text;
  bool too_long = false;
  bool streaming = false;
  std::int64_t start_time = 0;  // as asked
  std::int64_t start = 0;       // as used
  std::int64_t end_sec = 0;
  std::int64_t range_start = 0, range_end = 0;  // the start hour's .idx range
  std::int64_t first = 0;                       // the first listed time
  std::vector<std::int64_t> times;              // sorted, distinct, from `first` to `end_sec`
  std::map<std::int64_t, std::vector<double>> durations;  // of each listed second's segments, in recording order
  std::set<std::pair<std::int64_t, std::uint32_t>> marked;  // (second, ordinal) recorded as discontinuous

  // Whether the playlist built from it lists any entry (a window too long to list
  // counts: it is the local archive's to refuse). What decides local or upstream.
  bool lists_anything() const {
    return !text && (too_long || !times.empty() || start <= std::min(end_sec, range_end));
  }
};
std::expected<PlaylistSnapshot, std::string> local_playlist_snapshot(const PlaylistSource& source,
                                                                     std::int64_t start_time,
                                                                     std::optional<std::int64_t> duration,
                                                                     std::int64_t now);
// The playlist text of a snapshot; the first entries are put into `cache`.
std::expected<std::string, std::string> local_playlist_from_snapshot(const PlaylistSource& source,
                                                                     const PlaylistSnapshot& snapshot,
                                                                     std::string_view encoded_token,
                                                                     SegmentCache& cache);

// The snapshot on the blocking pool; the caller holds the manager's lock.
runtime::Task<std::expected<std::shared_ptr<const PlaylistSnapshot>, std::string>> take_local_playlist_snapshot(
    const ArchiveManager& manager, std::int64_t start_time, std::optional<std::int64_t> duration);
// The playlist of a snapshot on the blocking pool, without the lock.
runtime::Task<std::expected<std::string, std::string>> build_local_playlist(
    PlaylistSource source, std::shared_ptr<const PlaylistSnapshot> snapshot, std::string encoded_token,
    std::shared_ptr<SegmentCache> cache);

// Snapshot and playlist in one blocking-pool job. The caller holds the manager's lock.
runtime::Task<std::expected<std::string, std::string>> generate_local_archive_playlist(
    const ArchiveManager& manager, std::int64_t start_time, std::optional<std::int64_t> duration,
    std::string encoded_token, std::shared_ptr<SegmentCache> cache);

// A window cut into 5-second slots from its start: how many there are and how many
// fall inside a recorded hour's range. Counted from the .idx files of the days that
// exist; nothing is extracted and no slot is materialised. A window without
// recorded hours counts all its slots as missing.
struct SegmentsStatus {
  std::uint64_t slots = 0;
  std::uint64_t complete = 0;
  std::uint64_t recorded_hours = 0;  // hours whose range meets the window, bounds included
  bool empty() const { return slots == 0; }
};

std::expected<SegmentsStatus, std::string> segments_status_now(const PlaylistSource& source,
                                                               std::int64_t start_time, std::int64_t duration);

// The same on the blocking pool. The caller holds the manager's lock.
runtime::Task<std::expected<SegmentsStatus, std::string>> get_segments_status(const ArchiveManager& manager,
                                                                              std::int64_t start_time,
                                                                              std::int64_t duration);

// The first archive root whose day folder holds the hour's .dvr (a diagnostic).
std::optional<std::string> find_active_archive_path(const ArchiveSetup& setup, std::int64_t hour_second);

}  // namespace pelorin::archive
