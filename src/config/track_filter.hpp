#pragma once
// The filter.tracks query value of viewer URLs: "v1a2a1".
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::config {

struct TrackRef {
    enum class Kind { video, audio } kind;
    std::uint32_t number;
    static TrackRef video(std::uint32_t n) { return {Kind::video, n}; }
    static TrackRef audio(std::uint32_t n) { return {Kind::audio, n}; }
    bool operator==(const TrackRef&) const = default;
};

struct TrackFilter {
    std::vector<std::uint32_t> video_tracks;
    std::vector<std::uint32_t> audio_tracks;
    std::vector<TrackRef> original_order;
    bool operator==(const TrackFilter&) const = default;
};

// Errors: "Invalid video track number: {digits}", "Invalid audio track number: {digits}",
// "Invalid character in filter: {character}".
std::expected<TrackFilter, std::string> parse_track_filter(std::string_view text);

std::string format_track_filter(std::span<const TrackRef> order);

}  // namespace pelorin::config
