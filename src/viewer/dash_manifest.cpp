#include "viewer/dash_manifest.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "runtime/time_text.hpp"
#include "viewer/hls_playlist.hpp"

namespace pelorin::viewer {

std::string dash_duration_text(std::uint32_t duration_ms) {
    std::uint64_t tenths = duration_ms / 100;
    std::uint32_t rest = duration_ms % 100;
    if (rest > 50 || (rest == 50 && tenths % 2 == 1)) ++tenths;
    return fmt::format("PT{}.{}S", tenths / 10, tenths % 10);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string_view dash_segment_content_type(std::string_view tail) {
    if (tail.size() < 4) return "video/mp2t";
    if (tail.ends_with(".m4s") || tail.ends_with(".mp4")) return "video/mp4";
    if (tail.ends_with(".webm")) return "video/webm";
    return "video/mp2t";
}

std::string generate_mpd(const MpdInput& in) {
    auto now = in.now ? in.now : [] { return std::chrono::system_clock::now(); };
    auto window = playlist_window(in.segments, in.window_size);
    std::uint32_t longest = 0;
    for (const auto* s : window) longest = std::max(longest, s->duration_ms);
    if (window.empty()) longest = 5000;
    const std::string duration = dash_duration_text(longest);
    const config::UtcTime published = now();
    // A presentation cannot have become available after it was published: a first segment
    // dated ahead of the clock (an upstream clock that runs fast) starts it at publishing.
    const config::UtcTime start =
        (!window.empty() && window.front()->pdt) ? std::min(*window.front()->pdt, published) : published;

    std::string out;
    out.reserve(2048);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
           "     xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
           "     xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\"\n"
           "     profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"\n"
           "     type=\"dynamic\"\n";
    fmt::format_to(std::back_inserter(out), "     availabilityStartTime=\"{}\"\n", runtime::rfc3339(start));
    fmt::format_to(std::back_inserter(out), "     minBufferTime=\"{}\"\n", duration);
    fmt::format_to(std::back_inserter(out), "     minimumUpdatePeriod=\"{}\"\n", duration);
    fmt::format_to(std::back_inserter(out), "     publishTime=\"{}\"\n", runtime::rfc3339(published));
    out += "     >\n"
           "  <Period id=\"0\" start=\"PT0S\">\n"
           "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n";
    // Players need a Representation; bandwidth is mandatory and must be positive.
    fmt::format_to(std::back_inserter(out), "      <Representation id=\"0\" bandwidth=\"{}\" mimeType=\"video/mp2t\">\n",
                   std::max<std::uint64_t>(in.bandwidth_bps, 1));
    fmt::format_to(std::back_inserter(out), "        <SegmentList timescale=\"1000\" duration=\"{}\">\n", longest);
    const std::string token = xml_escape(percent_encode(in.token));
    for (const auto* s : window) {
        fmt::format_to(std::back_inserter(out), "          <SegmentURL media=\"{}?token={}\"/>\n",
                       xml_escape(relative_segment_name(s->name, in.stream)), token);
    }
    out += "        </SegmentList>\n"
           "      </Representation>\n"
           "    </AdaptationSet>\n"
           "  </Period>\n"
           "</MPD>\n";
    return out;
}

}  // namespace pelorin::viewer
