/*
 * Writes a master playlist from a track filter, and filters the audio and video URIs of an
 * existing one. The rewrite walks the text line by line, has parse_track_number read the track
 * number out of each audio or video URI, and looks that number up in the filter's lists.
 * Everything works on the arguments alone, with no shared state.
 */
#include "archive/master_playlist.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "archive/local_playlist.hpp"

namespace pelorin::archive {

std::string generate_archive_master_playlist(const std::optional<config::TrackFilter>& filter) {
  // Two tracks in one list are enough: two video tracks and one audio track give a master
  // playlist, while one of each gives the empty one, as does a missing filter.
  if (!filter || (filter->video_tracks.size() < 2 && filter->audio_tracks.size() < 2))
    return std::string(kEmptyArchivePlaylist);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n";
  for (std::uint32_t a : filter->audio_tracks) {
    // The track at the front of the filter's list becomes the default: with audio tracks 3 and 1,
    // "Audio 3" gets YES and "Audio 1" gets NO.
    fmt::format_to(std::back_inserter(out),
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio {}\",DEFAULT={},AUTOSELECT=YES,"
                   "URI=\"audio_{}.m3u8\"\n",
                   a, a == filter->audio_tracks.front() ? "YES" : "NO", a);
  }
  for (std::uint32_t v : filter->video_tracks) {
    fmt::format_to(std::back_inserter(out),
                   "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1920x1080,AUDIO=\"audio\"\nvideo_{}.m3u8\n", v);
  }
  return out;
}

std::optional<std::uint32_t> parse_track_number(std::string_view text, std::string_view prefix) {
  auto at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, dot);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow its 64 bits. "4294967296" yields no number.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string rewrite_master_playlist(std::string_view text, const config::TrackFilter& filter) {
  auto selected = [](const std::vector<std::uint32_t>& list, std::optional<std::uint32_t> n) {
    return n && std::find(list.begin(), list.end(), *n) != list.end();
  };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with("#EXT-X-MEDIA:TYPE=AUDIO")) {
      auto uri = line.find("URI=\"");
      if (uri == std::string_view::npos) continue;
      std::string_view value = line.substr(uri + 5);
      value = value.substr(0, value.find('"'));
      // A URI without a readable number is dropped just like an unselected track.
      if (!selected(filter.audio_tracks, parse_track_number(value, "audio_"))) continue;
      out += line;
    } else if (line.find("video_") != std::string_view::npos && line.ends_with(".m3u8")) {
      if (!selected(filter.video_tracks, parse_track_number(line, "video_"))) continue;
      out += line;
      out += line.find('?') != std::string_view::npos ? "&filter.tracks=" : "?filter.tracks=";
      out += config::format_track_filter(filter.original_order);
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

}  // namespace pelorin::archive
