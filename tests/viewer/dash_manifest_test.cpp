#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <map>

#include "archive/segment_clock.hpp"
#include "runtime/time_text.hpp"
#include "viewer/dash_manifest.hpp"

namespace pelorin::viewer {
namespace {

using config::SegmentInfo;

config::UtcTime at(const char* text) { return runtime::parse_rfc3339(text).value(); }

std::string head(const std::string& start, const std::string& dur, const std::string& publish) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
           "     xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
           "     xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\"\n"
           "     profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"\n"
           "     type=\"dynamic\"\n"
           "     availabilityStartTime=\"" + start + "\"\n"
           "     minBufferTime=\"" + dur + "\"\n"
           "     minimumUpdatePeriod=\"" + dur + "\"\n"
           "     publishTime=\"" + publish + "\"\n"
           "     >\n"
           "  <Period id=\"0\" start=\"PT0S\">\n"
           "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n";
}

struct Timed {
    std::int64_t t;
    std::uint32_t d;
};

std::string body(std::uint64_t bw, std::int64_t start_number, const std::vector<Timed>& timeline,
                 const std::vector<std::string>& urls) {
    std::string s = "      <Representation id=\"0\" bandwidth=\"" + std::to_string(bw) +
                    "\" mimeType=\"video/mp2t\">\n        <SegmentList timescale=\"1000\" startNumber=\"" +
                    std::to_string(start_number) + "\">\n          <SegmentTimeline>\n";
    for (const auto& e : timeline)
        s += "            <S t=\"" + std::to_string(e.t) + "\" d=\"" + std::to_string(e.d) + "\"/>\n";
    s += "          </SegmentTimeline>\n";
    for (const auto& u : urls) s += "          <SegmentURL media=\"" + u + "\"/>\n";
    return s + "        </SegmentList>\n      </Representation>\n    </AdaptationSet>\n  </Period>\n</MPD>\n";
}

TEST(DashManifest, FixedHeadIs284Bytes) {
    auto text = generate_mpd({.segments = {}, .stream = "n", .token = "t", .window_size = 3, .bandwidth_bps = 1,
                              .now = [] { return at("2025-03-01T12:00:05.25Z"); }});
    EXPECT_EQ(text.find("     availabilityStartTime"), 284u);
}

TEST(DashManifest, TableOfCases) {
    const auto now = at("2025-03-01T12:00:05.25Z");
    const std::string now_text = "2025-03-01T12:00:05.250+00:00";
    auto key = [](std::string name, std::int64_t order, std::uint32_t ms) {
        return SegmentInfo{std::move(name), order, ms, true, std::nullopt};
    };
    std::vector<SegmentInfo> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(key("news/c" + std::to_string((i * 7) % 12) + ".ts", (i * 7) % 12, 4000));
    SegmentInfo with_pdt = key("news/chunk_7.m4s", 7, 6000);
    with_pdt.pdt = at("2024-05-01T10:00:00Z");
    SegmentInfo placed_a = key("news/p20.ts", 20, 6000);
    placed_a.start = at("2025-03-01T11:59:53Z");
    placed_a.pdt = at("2025-03-01T10:59:53Z");  // a source clock an hour behind: not used
    SegmentInfo placed_b = key("news/p21.ts", 21, 2500);
    placed_b.start = at("2025-03-01T11:59:59.5Z");

    struct Case {
        std::string label;
        std::vector<SegmentInfo> segs;
        std::size_t window;
        std::string token;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no key frame", {SegmentInfo{"news/a.ts", 1, 9000, false, std::nullopt}}, 5, "t",
         head(now_text, "PT5.0S", now_text) + body(800000, 1, {}, {})},
        {"window 0", {key("news/a.ts", 1, 6000)}, 0, "t", head(now_text, "PT5.0S", now_text) + body(800000, 1, {}, {})},
        {"12 segments, window 5: unplaced ones end at now, one after the other", twelve, 5, "t",
         head("2025-03-01T11:59:45.250+00:00", "PT4.0S", now_text) +
             body(800000, 8, {{0, 4000}, {4000, 4000}, {8000, 4000}, {12000, 4000}, {16000, 4000}},
                  {"c7.ts?token=t", "c8.ts?token=t", "c9.ts?token=t", "c10.ts?token=t", "c11.ts?token=t"})},
        {"the source's date plays no part, prefix removed, foreign name whole, longest in window",
         {with_pdt, key("other/x.ts", 8, 6006), key("news/y.ts", 9, 5000)}, 5, "T1",
         head("2025-03-01T11:59:48.244+00:00", "PT6.0S", now_text) +
             body(800000, 8, {{0, 6000}, {6000, 6006}, {12006, 5000}},
                  {"chunk_7.m4s?token=T1", "other/x.ts?token=T1", "y.ts?token=T1"})},
        {"placed segments start where the pipeline placed them", {placed_a, placed_b}, 5, "t",
         head("2025-03-01T11:59:53+00:00", "PT6.0S", now_text) +
             body(800000, 21, {{0, 6000}, {6500, 2500}}, {"p20.ts?token=t", "p21.ts?token=t"})},
        {"crafted token stays inside the attribute", {key("news/a&b.ts", 1, 4500)}, 5, "x\"/><Evil a=\"&\n",
         head("2025-03-01T12:00:00.750+00:00", "PT4.5S", now_text) +
             body(800000, 2, {{0, 4500}}, {"a&amp;b.ts?token=x%22%2F%3E%3CEvil%20a%3D%22%26%0A"})},
    };
    for (const auto& c : cases) {
        auto text = generate_mpd({.segments = c.segs, .stream = "news", .token = c.token, .window_size = c.window,
                                  .bandwidth_bps = 800000, .now = [now] { return now; }});
        EXPECT_EQ(text, c.expected) << c.label;
    }
}

struct Announced {
    config::UtcTime availability_start;
    std::int64_t start_number = 0;
    std::vector<Timed> timeline;
    std::vector<std::string> urls;
};

Announced read_mpd(const std::string& text) {
    Announced a;
    auto attr = [&](std::string_view name, std::size_t from = 0) {
        const auto p = text.find(std::string(name) + "=\"", from);
        if (p == std::string::npos) return std::string();
        const auto b = p + name.size() + 2;
        return text.substr(b, text.find('"', b) - b);
    };
    a.availability_start = at(attr("availabilityStartTime").c_str());
    a.start_number = std::stoll(attr("startNumber"));
    for (std::size_t p = text.find("<S t="); p != std::string::npos; p = text.find("<S t=", p + 1))
        a.timeline.push_back(Timed{std::stoll(attr("t", p)), static_cast<std::uint32_t>(std::stoul(attr("d", p)))});
    for (std::size_t p = text.find("<SegmentURL"); p != std::string::npos; p = text.find("<SegmentURL", p + 1))
        a.urls.push_back(attr("media", p));
    return a;
}

// A run of unequal segments placed by the server's clock (with fetch jitter and a
// source whose dates are an hour off), fetched every 1.3 s for
// several minutes: the availability start never changes, every listed segment is
// announced within a quarter of its length of its real start and end and never
// ends after the fetch, and segments never overlap on the timeline.
TEST(DashManifest, OneTimelineForTheWholeRunOfUnequalSegments) {
    AvailabilityStarts starts;
    int run_identity = 0;
    const auto t0 = at("2025-03-01T12:00:00Z");
    const std::vector<std::uint32_t> lengths = {2000, 1500, 3000, 2500, 1800, 4000, 2002};
    archive::SegmentClock clock;
    std::vector<SegmentInfo> cache;
    std::map<std::string, SegmentInfo> by_url;
    auto now = t0;
    auto media_end = t0;
    std::optional<config::UtcTime> availability;
    std::size_t fetches = 0;
    const auto stop = t0 + std::chrono::minutes(5);
    for (std::int64_t order = 1; now < stop; ++fetches) {
        // Segments that have ended by now reach the server (the first ones together).
        while (media_end + std::chrono::milliseconds(lengths[order % lengths.size()]) <= now) {
            const std::uint32_t d = lengths[order % lengths.size()];
            const auto pdt = media_end - std::chrono::hours(1);
            media_end += std::chrono::milliseconds(d);
            const auto arrival = std::max(now - std::chrono::milliseconds(90), media_end) +
                                 std::chrono::milliseconds((order * 37) % 80);
            SegmentInfo s{"news/s" + std::to_string(order) + ".ts", order, d, true, pdt};
            s.start = clock.place(arrival, pdt, std::chrono::milliseconds(d)).start;
            cache.push_back(s);
            by_url["s" + std::to_string(order) + ".ts?token=t"] = s;
            ++order;
        }
        if (cache.size() > 30) cache.erase(cache.begin());
        if (!cache.empty()) {
            const auto fetched = now;
            const auto text = generate_mpd({.segments = cache, .stream = "news", .token = "t", .window_size = 5,
                                            .bandwidth_bps = 1, .now = [fetched] { return fetched; },
                                            .starts = &starts, .run = &run_identity});
            const auto a = read_mpd(text);
            SCOPED_TRACE(text);
            if (availability) EXPECT_EQ(a.availability_start, *availability) << "fetch " << fetches;
            availability = a.availability_start;
            ASSERT_EQ(a.timeline.size(), a.urls.size());
            ASSERT_FALSE(a.urls.empty());
            EXPECT_EQ(a.start_number, by_url.at(a.urls.front()).order + 1);
            for (std::size_t i = 0; i < a.urls.size(); ++i) {
                const auto& seg = by_url.at(a.urls[i]);
                const auto announced = a.availability_start + std::chrono::milliseconds(a.timeline[i].t);
                const auto off = std::chrono::abs(announced - *seg.start);
                EXPECT_LE(off, std::chrono::milliseconds(seg.duration_ms / 4)) << "fetch " << fetches << " " << a.urls[i];
                const auto announced_end = announced + std::chrono::milliseconds(a.timeline[i].d);
                const auto real_end = *seg.start + std::chrono::milliseconds(seg.duration_ms);
                EXPECT_LE(std::chrono::abs(announced_end - real_end), std::chrono::milliseconds(seg.duration_ms / 4))
                    << "fetch " << fetches << " " << a.urls[i];
                EXPECT_LE(announced_end, fetched) << "announced ahead of the fetch: " << a.urls[i];
                if (i > 0) EXPECT_GE(a.timeline[i].t, a.timeline[i - 1].t + a.timeline[i - 1].d);
            }
            if (::testing::Test::HasFailure()) return;
        }
        now += std::chrono::milliseconds(1300);
    }
    EXPECT_GT(fetches, 200u);
    // Another run of the channel starts a presentation of its own.
    int other_run = 0;
    const auto later = generate_mpd({.segments = cache, .stream = "news", .token = "t", .window_size = 5,
                                     .bandwidth_bps = 1, .now = [now] { return now; }, .starts = &starts,
                                     .run = &other_run});
    EXPECT_EQ(read_mpd(later).availability_start, *cache[cache.size() - 5].start);
}

TEST(DashManifest, DurationTextRounding) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {6000, "PT6.0S"}, {4500, "PT4.5S"}, {6250, "PT6.2S"}, {6350, "PT6.4S"}, {6060, "PT6.1S"},
        {6049, "PT6.0S"}, {5000, "PT5.0S"}, {0, "PT0.0S"},    {9950, "PT10.0S"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(dash_duration_text(ms), text) << ms;
}

TEST(DashManifest, SegmentContentType) {
    EXPECT_EQ(dash_segment_content_type("news/chunk_7.m4s"), "video/mp4");
    EXPECT_EQ(dash_segment_content_type("news/chunk_7.mp4"), "video/mp4");
    EXPECT_EQ(dash_segment_content_type("a.webm"), "video/webm");
    EXPECT_EQ(dash_segment_content_type("a.ts"), "video/mp2t");
    EXPECT_EQ(dash_segment_content_type("mp4"), "video/mp2t");
}

TEST(DashManifest, ZeroBandwidthStaysValid) {
    auto text = generate_mpd({.segments = {}, .stream = "n", .token = "t", .window_size = 3, .bandwidth_bps = 0});
    EXPECT_NE(text.find("bandwidth=\"1\""), std::string::npos);
}

}  // namespace
}  // namespace pelorin::viewer
