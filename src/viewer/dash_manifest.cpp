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

config::UtcTime AvailabilityStarts::remember(std::string_view stream, std::string_view first_name,
                                             std::int64_t first_order, config::UtcTime fresh) {
    constexpr std::size_t kMaxChannels = 4096;
    std::lock_guard lock(mu_);
    auto it = kept_.find(std::string(stream));
    if (it != kept_.end() && it->second.first_order == first_order && it->second.first_name == first_name)
        return it->second.start;
    if (it == kept_.end() && kept_.size() >= kMaxChannels) kept_.clear();  // channels come and go; never unbounded
    kept_[std::string(stream)] = Kept{std::string(first_name), first_order, fresh};
    return fresh;
}

std::string generate_mpd(const MpdInput& in) {
    auto now = in.now ? in.now : [] { return std::chrono::system_clock::now(); };
    auto window = playlist_window(in.segments, in.window_size);
    std::uint32_t longest = 0;
    for (const auto* s : window) longest = std::max(longest, s->duration_ms);
    if (window.empty()) longest = 5000;
    const std::string duration = dash_duration_text(longest);
    const config::UtcTime published = now();
    // The presentation starts where its first listed segment did: at that segment's date,
    // or, undated or dated ahead of the clock (an upstream clock that runs fast), the
    // listed media's length before now, kept while that segment stays first. A start
    // that moved with every fetch would announce the newest segments as in the future.
    config::UtcTime start = published;
    if (!window.empty()) {
        const config::SegmentInfo& first = *window.front();
        if (first.pdt && *first.pdt <= published) {
            start = *first.pdt;
        } else {
            std::chrono::milliseconds listed{0};
            for (const auto* s : window) listed += std::chrono::milliseconds(s->duration_ms);
            const config::UtcTime fresh = published - std::chrono::duration_cast<config::UtcTime::duration>(listed);
            start = in.starts ? in.starts->remember(in.stream, first.name, first.order, fresh) : fresh;
        }
    }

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
