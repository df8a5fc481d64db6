#pragma once
// Our own HLS playlist reader: the master and media playlist fields the HLS fetcher uses.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelorin::ingest {

using SysTime = std::chrono::system_clock::time_point;

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

struct VariantStream {
  std::string uri;
  std::uint64_t bandwidth = 0;  // bits per second; 0 when the entry states none
  std::optional<Resolution> resolution;
};

struct MasterPlaylist {
  std::vector<VariantStream> variants;  // playlist order
};

struct MediaSegmentEntry {
  std::string uri;                          // as written in the playlist
  float duration = 0.0f;                    // EXTINF seconds; NaN when unreadable
  std::optional<SysTime> program_date_time; // EXT-X-PROGRAM-DATE-TIME, converted to UTC
  bool discontinuity = false;               // preceded by EXT-X-DISCONTINUITY
};

struct MediaPlaylist {
  std::uint64_t target_duration = 0;  // 0 when the playlist states none
  std::uint64_t media_sequence = 0;
  bool end_list = false;
  std::vector<MediaSegmentEntry> segments;
};

using Playlist = std::variant<MasterPlaylist, MediaPlaylist>;

// Reads a playlist body. Anything that does not start with "#EXTM3U" (after an optional
// byte-order mark and white space) is an error; unknown tags are ignored.
std::expected<Playlist, std::string> parse_playlist(std::string_view body);

// "2024-01-01T00:00:00Z", "2024-01-01T01:00:00.5+01:00", "+0100" and "+01" offsets;
// no offset is read as UTC.
std::optional<SysTime> parse_program_date_time(std::string_view text);

// Middle entry by bandwidth (stable ascending sort, index n / 2).
std::expected<VariantStream, std::string> select_variant(const std::vector<VariantStream>& variants);

// Absolute form of a playlist reference against a base URL. An absolute "http://" or
// "https://" reference comes back unchanged, but the base must still parse.
std::expected<std::string, std::string> resolve_segment_url(std::string_view base, std::string_view reference);

// The playlist URL's directory ("./" joined onto it), query and fragment dropped.
std::expected<std::string, std::string> playlist_base_url(std::string_view playlist_url);

}  // namespace pelorin::ingest
