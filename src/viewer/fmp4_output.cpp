/*
 * Wraps TS segment bytes in a fixed MP4 box header and writes the playlist that points viewers at
 * the wrapped form. The header depends only on the payload's length, so it is built first and the
 * payload is copied behind it unchanged. The playlist takes its window, durations and relative
 * names from the same helpers as the TS playlist, so both variants list the same segments for the
 * same input. Nothing here keeps state between calls.
 */
#include "viewer/fmp4_output.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/time_text.hpp"
#include "viewer/hls_playlist.hpp"

namespace pelorin::viewer {

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
void put_type(std::uint8_t* p, const char (&t)[5]) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(t[i]);
}
}  // namespace

// Box sizes count their own 8-byte header: moov is 8 + 28 = 36, so mdat starts at byte 36. A
// ts_size of 188 gives an mdat size of 196, stored big-endian as 00 00 00 C4.
std::array<std::uint8_t, kFmp4HeaderSize> fmp4_header(std::size_t ts_size) {
    std::array<std::uint8_t, kFmp4HeaderSize> h{};
    put_u32(&h[0], 36);
    put_type(&h[4], "moov");
    put_u32(&h[8], 28);
    put_type(&h[12], "mvhd");
    // bytes 16..27: version/flags, creation and modification time, all zero
    put_u32(&h[28], 1000);
    // bytes 32..35: duration 0
    put_u32(&h[36], static_cast<std::uint32_t>(ts_size) + 8u);
    put_type(&h[40], "mdat");
    return h;
}

std::vector<std::uint8_t> build_fmp4_segment(std::span<const std::uint8_t> ts) {
    std::vector<std::uint8_t> out;
    out.reserve(ts.size() + 1024);
    auto h = fmp4_header(ts.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), ts.begin(), ts.end());
    return out;
}

std::string generate_fmp4_playlist(std::span<const config::SegmentInfo> segments, std::string_view stream,
                                   std::string_view token, std::size_t window_size) {
    std::string out;
    out.reserve(256);
    fmt::format_to(std::back_inserter(out), "#EXTM3U\n#EXT-X-TARGETDURATION:{}\n#EXT-X-VERSION:7\n",
                   target_duration_seconds(segments));
    bool any_key = false;
    for (const auto& s : segments) any_key = any_key || s.has_iframe;
    // Without a key-frame segment there is no window front to take an order from, so the sequence
    // is a fixed 0.
    if (!any_key) {
        out += "#EXT-X-MEDIA-SEQUENCE:0\n";
        return out;
    }
    auto window = playlist_window(segments, window_size);
    // Key-frame segments exist at this point, so an empty window means window_size is 0; front()
    // below relies on this return.
    if (window.empty()) return out;
    fmt::format_to(std::back_inserter(out), "#EXT-X-MEDIA-SEQUENCE:{}\n", window.front()->order);
    if (window.front()->pdt)
        fmt::format_to(std::back_inserter(out), "#EXT-X-PROGRAM-DATE-TIME:{}\n", runtime::rfc3339(*window.front()->pdt));
    const std::string query_token = percent_encode(token);
    for (const auto* s : window) {
        auto uri = replace_all(relative_segment_name(s->name, stream), ".ts", ".fmp4");
        spdlog::debug("Adding fMP4 segment to playlist: {} with order {}", uri, s->order);
        fmt::format_to(std::back_inserter(out), "#EXTINF:{},\n{}?token={}\n", extinf_seconds(s->duration_ms), uri,
                       query_token);
    }
    return out;
}

}  // namespace pelorin::viewer
