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

namespace {

using Ms = std::chrono::milliseconds;

// The start of each listed segment on the server's clock: the pipeline's, or for one
// it has not placed, the end of the one before (the newest ending now).
std::vector<config::UtcTime> real_starts(std::span<const config::SegmentInfo* const> listed, config::UtcTime now) {
    std::vector<config::UtcTime> out(listed.size());
    config::UtcTime next = now;  // where the segment after the one at hand starts
    for (std::size_t i = listed.size(); i-- > 0;) {
        out[i] = listed[i]->start ? *listed[i]->start : next - Ms(listed[i]->duration_ms);
        next = out[i];
    }
    return out;
}

}  // namespace

AvailabilityStarts::Timeline AvailabilityStarts::place(std::string_view stream, const void* run,
                                                       std::span<const config::SegmentInfo* const> listed,
                                                       config::UtcTime now) {
    constexpr std::size_t kMaxChannels = 4096;
    const auto starts = real_starts(listed, now);
    std::lock_guard lock(mu_);
    auto it = kept_.find(std::string(stream));
    if (listed.empty()) return Timeline{it != kept_.end() ? it->second.availability_start : now, {}};
    if (it != kept_.end() && (it->second.run != run || (!it->second.by_order.empty() &&
                                                        listed.front()->order < it->second.by_order.begin()->first))) {
        kept_.erase(it);  // another run: a new presentation
        it = kept_.end();
    }
    if (it == kept_.end()) {
        if (kept_.size() >= kMaxChannels) kept_.clear();  // channels come and go; never unbounded
        Kept fresh;
        fresh.run = run;
        fresh.availability_start = starts.front();
        it = kept_.emplace(std::string(stream), std::move(fresh)).first;
    }
    Kept& k = it->second;
    Timeline out;
    out.availability_start = k.availability_start;
    std::optional<Placed> previous;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto* s = listed[i];
        auto found = k.by_order.find(s->order);
        Placed p;
        if (found != k.by_order.end()) {
            p = found->second;
        } else {
            const std::int64_t real = std::chrono::duration_cast<Ms>(starts[i] - k.availability_start).count();
            const std::int64_t real_end = real + s->duration_ms;
            p.t_ms = std::max<std::int64_t>(real, 0);
            // Never overlapping the one before: a segment the clock placed a little
            // before the previous end starts there and ends where its media does, so
            // the times after it stay on their real starts.
            if (previous) p.t_ms = std::max(p.t_ms, previous->t_ms + previous->d_ms);
            p.d_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(real_end - p.t_ms, 1));
            k.by_order.emplace(s->order, p);
        }
        out.entries.push_back(p);
        previous = p;
    }
    // Only what may still be listed is kept.
    if (!listed.empty()) k.by_order.erase(k.by_order.begin(), k.by_order.lower_bound(listed.front()->order));
    return out;
}

std::string generate_mpd(const MpdInput& in) {
    auto now = in.now ? in.now : [] { return std::chrono::system_clock::now(); };
    auto window = playlist_window(in.segments, in.window_size);
    std::uint32_t longest = 0;
    for (const auto* s : window) longest = std::max(longest, s->duration_ms);
    if (window.empty()) longest = 5000;
    const std::string duration = dash_duration_text(longest);
    const config::UtcTime published = now();
    AvailabilityStarts alone;
    AvailabilityStarts& starts = in.starts ? *in.starts : alone;
    const auto timeline = starts.place(in.stream, in.run, window, published);
    const config::UtcTime start = timeline.availability_start;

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
    // Segments are numbered by their order, so a list that slides keeps their numbers.
    fmt::format_to(std::back_inserter(out), "        <SegmentList timescale=\"1000\" startNumber=\"{}\">\n",
                   window.empty() ? 1 : std::max<std::int64_t>(window.front()->order, 0) + 1);
    out += "          <SegmentTimeline>\n";
    for (const auto& e : timeline.entries)
        fmt::format_to(std::back_inserter(out), "            <S t=\"{}\" d=\"{}\"/>\n", e.t_ms, e.d_ms);
    out += "          </SegmentTimeline>\n";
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
