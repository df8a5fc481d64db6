#pragma once
// Timeshift playlists of a channel's local archive and the status of a window,
// both read from the index tree only (a playlist reads at most five segments, to
// put them into the segment cache ahead of the viewer).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The same on the blocking pool. The caller holds the manager's lock.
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
