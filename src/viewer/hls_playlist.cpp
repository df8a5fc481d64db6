#include "viewer/hls_playlist.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/time_text.hpp"

namespace pelorin::viewer {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string track_filter_text(const config::TrackFilter& filter) {
    std::string order;
    for (const auto& r : filter.original_order) {
        if (!order.empty()) order += ", ";
        order += fmt::format("{}({})", r.kind == config::TrackRef::Kind::video ? "Video" : "Audio", r.number);
    }
    return fmt::format("TrackFilter {{ video_tracks: [{}], audio_tracks: [{}], original_order: [{}] }}",
                       fmt::join(filter.video_tracks, ", "), fmt::join(filter.audio_tracks, ", "), order);
}

std::string track_filter_text(const config::TrackFilter* filter) {
    return filter ? fmt::format("Some({})", track_filter_text(*filter)) : std::string("None");
}

std::uint64_t target_duration_seconds(std::span<const config::SegmentInfo> segments) {
    bool any = false;
    std::uint32_t longest = 0;
    for (const auto& s : segments) {
        if (!s.has_iframe) continue;
        any = true;
        longest = std::max(longest, s.duration_ms);
    }
    if (!any) return 5;
    return (static_cast<std::uint64_t>(longest) + 999) / 1000;
}

std::vector<const config::SegmentInfo*> playlist_window(std::span<const config::SegmentInfo> segments,
                                                       std::size_t window_size) {
    std::vector<const config::SegmentInfo*> keys;
    keys.reserve(segments.size());
    for (const auto& s : segments)
        if (s.has_iframe) keys.push_back(&s);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const config::SegmentInfo* a, const config::SegmentInfo* b) { return a->order < b->order; });
    if (keys.size() > window_size) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(window_size));
    return keys;
}

std::string extinf_seconds(std::uint32_t duration_ms) {
    return fmt::format("{}.{:03}", duration_ms / 1000, duration_ms % 1000);
}

std::string_view relative_segment_name(std::string_view name, std::string_view stream) {
    if (name.size() > stream.size() && name.starts_with(stream) && name[stream.size()] == '/')
        return name.substr(stream.size() + 1);
    return name;
}

std::string generate_playlist(std::span<const config::SegmentInfo> segments, std::string_view stream,
                              std::string_view token, const config::TrackFilter* filter,
                              std::size_t window_size) {
    std::string out;
    out.reserve(256);
    fmt::format_to(std::back_inserter(out), "#EXTM3U\n#EXT-X-TARGETDURATION:{}\n#EXT-X-VERSION:3\n",
                   target_duration_seconds(segments));
    auto window = playlist_window(segments, window_size);
    bool any_key = std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.has_iframe; });
    if (!any_key) {
        out += "#EXT-X-MEDIA-SEQUENCE:0\n";
        return out;
    }
    // A zero window (refused by settings validation) leaves only the head.
    if (window.empty()) return out;
    fmt::format_to(std::back_inserter(out), "#EXT-X-MEDIA-SEQUENCE:{}\n", window.front()->order);
    if (window.front()->pdt)
        fmt::format_to(std::back_inserter(out), "#EXT-X-PROGRAM-DATE-TIME:{}\n", runtime::rfc3339(*window.front()->pdt));
    const std::string query_token = percent_encode(token);
    std::string filter_text;
    if (filter) filter_text = config::format_track_filter(filter->original_order);
    for (const auto* s : window) {
        fmt::format_to(std::back_inserter(out), "#EXTINF:{},\n{}?token={}", extinf_seconds(s->duration_ms),
                       relative_segment_name(s->name, stream), query_token);
        if (filter) {
            out += "&filter.tracks=";
            out += filter_text;
        }
        out += '\n';
    }
    return out;
}

}  // namespace pelorin::viewer
