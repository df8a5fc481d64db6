#pragma once
// The fallback playlist of a timeshift request that no archive can serve, and the
// track-filter rewrite of archive playlists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/track_filter.hpp"

namespace pelorin::archive {

// A master playlist for two or more video or audio tracks; otherwise the empty
// finished playlist (the same text as an empty local archive playlist).
std::string generate_archive_master_playlist(const std::optional<config::TrackFilter>& filter);

// Keeps the audio renditions and video variants the filter selects (variant URIs
// carry the filter on) and every other line; lines end with "\n" afterwards.
std::string rewrite_master_playlist(std::string_view text, const config::TrackFilter& filter);

// The number between `prefix` and the next "." ("video_2.m3u8" -> 2).
std::optional<std::uint32_t> parse_track_number(std::string_view text, std::string_view prefix);

}  // namespace pelorin::archive
