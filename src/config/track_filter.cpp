/*
 * Turns a run of track tokens into a filter, and a list of track references back into text. The
 * parser walks the text once, reading a letter and then its digits, and fills the list for that
 * kind and original_order in step, so the mix of kinds is kept. It stops at the first fault with
 * an error that quotes it. Empty text gives an empty filter.
 */
#include "config/track_filter.hpp"

#include <charconv>

namespace pelorin::config {

namespace {

// The whole UTF-8 character starting at text[i] (a stray byte stands alone).
std::string_view character_at(std::string_view text, std::size_t i) {
    unsigned c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is reduced to its first byte.
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return text.substr(i, 1);
    return text.substr(i, len);
}

}  // namespace

std::expected<TrackFilter, std::string> parse_track_filter(std::string_view text) {
    TrackFilter f;
    std::size_t i = 0;
    while (i < text.size()) {
        char letter = text[i];
        if (letter != 'v' && letter != 'a')
            return std::unexpected("Invalid character in filter: " + std::string(character_at(text, i)));
        std::size_t start = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        std::string_view digits = text.substr(start, i - start);
        std::uint32_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Only digits get this far, so ec catches a number above 4,294,967,295, as in
        // "v4294967296", and the empty check catches a bare "v".
        if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) {
            return std::unexpected(std::string(letter == 'v' ? "Invalid video track number: "
                                                             : "Invalid audio track number: ") +
                                   std::string(digits));
        }
        // "v1a2a1" ends as video {1}, audio {2, 1} and the order v1, a2, a1.
        if (letter == 'v') {
            f.video_tracks.push_back(n);
            f.original_order.push_back(TrackRef::video(n));
        } else {
            f.audio_tracks.push_back(n);
            f.original_order.push_back(TrackRef::audio(n));
        }
    }
    return f;
}

std::string format_track_filter(std::span<const TrackRef> order) {
    std::string out;
    for (const auto& r : order) {
        out += r.kind == TrackRef::Kind::video ? 'v' : 'a';
        out += std::to_string(r.number);
    }
    return out;
}

}  // namespace pelorin::config
