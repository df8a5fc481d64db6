#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

std::string body(std::uint64_t bw, std::uint32_t longest, const std::vector<std::string>& urls) {
    std::string s = "      <Representation id=\"0\" bandwidth=\"" + std::to_string(bw) +
                    "\" mimeType=\"video/mp2t\">\n        <SegmentList timescale=\"1000\" duration=\"" +
                    std::to_string(longest) + "\">\n";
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
    SegmentInfo ahead = key("news/ahead.ts", 3, 6000);  // dated 0.25 s after publishing
    ahead.pdt = at("2025-03-01T12:00:05.5Z");

    struct Case {
        std::string label;
        std::vector<SegmentInfo> segs;
        std::size_t window;
        std::string token;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no key frame", {SegmentInfo{"news/a.ts", 1, 9000, false, std::nullopt}}, 5, "t",
         head(now_text, "PT5.0S", now_text) + body(800000, 5000, {})},
        {"window 0", {key("news/a.ts", 1, 6000)}, 0, "t", head(now_text, "PT5.0S", now_text) + body(800000, 5000, {})},
        {"12 segments, window 5", twelve, 5, "t",
         head("2025-03-01T11:59:45.250+00:00", "PT4.0S", now_text) +
             body(800000, 4000, {"c7.ts?token=t", "c8.ts?token=t", "c9.ts?token=t", "c10.ts?token=t", "c11.ts?token=t"})},
        {"pdt start, prefix removed, foreign name whole, longest in window",
         {with_pdt, key("other/x.ts", 8, 6006), key("news/y.ts", 9, 5000)}, 5, "T1",
         head("2024-05-01T10:00:00+00:00", "PT6.0S", now_text) +
             body(800000, 6006, {"chunk_7.m4s?token=T1", "other/x.ts?token=T1", "y.ts?token=T1"})},
        {"a first segment dated ahead of the clock starts its length before publishing", {ahead}, 5, "t",
         head("2025-03-01T11:59:59.250+00:00", "PT6.0S", now_text) + body(800000, 6000, {"ahead.ts?token=t"})},
        {"crafted token stays inside the attribute", {key("news/a&b.ts", 1, 4500)}, 5, "x\"/><Evil a=\"&\n",
         head("2025-03-01T12:00:00.750+00:00", "PT4.5S", now_text) + body(800000, 4500, {"a&amp;b.ts?token=x%22%2F%3E%3CEvil%20a%3D%22%26%0A"})},
    };
    for (const auto& c : cases) {
        auto text = generate_mpd({.segments = c.segs, .stream = "news", .token = c.token, .window_size = c.window,
                                  .bandwidth_bps = 800000, .now = [now] { return now; }});
        EXPECT_EQ(text, c.expected) << c.label;
    }
}

// Undated segments: the start is now less the listed media, and stays put over
// fetches while the first listed segment does, whatever else is added.
TEST(DashManifest, UndatedStartHoldsWhileTheFirstSegmentStays) {
    AvailabilityStarts starts;
    auto key = [](std::int64_t order) {
        return SegmentInfo{"news/s" + std::to_string(order) + ".ts", order, 2000, true, std::nullopt};
    };
    const auto t0 = at("2025-03-01T12:00:10Z");
    std::vector<SegmentInfo> cache = {key(1), key(2), key(3)};
    std::optional<std::string> kept;
    for (int fetch = 0; fetch < 6; ++fetch) {
        // Fetches 2.1 s apart; a new segment every other fetch, the window of 5 full from the 4th.
        const auto now = t0 + std::chrono::milliseconds(2100 * fetch);
        if (fetch % 2 == 1) cache.push_back(key(cache.back().order + 1));
        auto text = generate_mpd({.segments = cache, .stream = "news", .token = "t", .window_size = 5,
                                  .bandwidth_bps = 1, .now = [now] { return now; }, .starts = &starts});
        const auto at_pos = text.find("availabilityStartTime=\"") + 23;
        const std::string start = text.substr(at_pos, text.find('"', at_pos) - at_pos);
        const std::size_t listed = std::min<std::size_t>(cache.size(), 5);
        const std::int64_t first = cache.size() > 5 ? cache[cache.size() - 5].order : 1;
        // Never after the listed media could have begun.
        EXPECT_LE(at(start.c_str()) + std::chrono::milliseconds(2000 * listed), now) << fetch << " " << start;
        if (first == 1) {
            if (kept) EXPECT_EQ(start, *kept) << fetch;
            kept = start;
        } else {
            EXPECT_NE(start, *kept) << fetch;
            EXPECT_EQ(at(start.c_str()), now - std::chrono::milliseconds(10000)) << fetch;
        }
    }
    EXPECT_EQ(at(kept->c_str()), at("2025-03-01T12:00:04Z"));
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
