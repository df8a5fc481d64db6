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

const std::string kEpoch = "1970-01-01T00:00:00+00:00";

std::int64_t ms_of(config::UtcTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::string head(const std::string& dur, const std::string& depth, const std::string& delay,
                 const std::string& publish) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
           "     profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\"\n"
           "     type=\"dynamic\"\n"
           "     availabilityStartTime=\"" + kEpoch + "\"\n"
           "     minBufferTime=\"" + dur + "\"\n"
           "     minimumUpdatePeriod=\"" + dur + "\"\n"
           "     timeShiftBufferDepth=\"" + depth + "\"\n"
           "     suggestedPresentationDelay=\"" + delay + "\"\n"
           "     publishTime=\"" + publish + "\"\n"
           "     >\n"
           "  <Period id=\"0\" start=\"PT0S\">\n"
           "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n";
}

struct Timed {
    std::int64_t t;
    std::int64_t d;
};

std::string body(std::uint64_t bw, std::uint64_t start_number, const std::string& token,
                 const std::vector<Timed>& timeline) {
    std::string s = "      <Representation id=\"0\" bandwidth=\"" + std::to_string(bw) +
                    "\" mimeType=\"video/mp2t\">\n        <SegmentTemplate timescale=\"1000\" startNumber=\"" +
                    std::to_string(start_number) + "\" media=\"dash-$Time$.ts?token=" + token +
                    "\">\n          <SegmentTimeline>\n";
    for (const auto& e : timeline)
        s += "            <S t=\"" + std::to_string(e.t) + "\" d=\"" + std::to_string(e.d) + "\"/>\n";
    return s + "          </SegmentTimeline>\n        </SegmentTemplate>\n      </Representation>\n"
               "    </AdaptationSet>\n  </Period>\n</MPD>\n";
}

// No schema attributes on the root: with them GStreamer's type finding takes the
// document for plain XML when it comes over HTTP.
TEST(DashManifest, FixedHeadIs157Bytes) {
    auto text = generate_mpd({.segments = {}, .stream = "n", .token = "t", .window_size = 3, .bandwidth_bps = 1,
                              .now = [] { return at("2025-03-01T12:00:05.25Z"); }});
    EXPECT_EQ(text.find("     availabilityStartTime"), 157u);
}

TEST(DashManifest, TableOfCases) {
    const auto now = at("2025-03-01T12:00:05.25Z");
    const std::int64_t n = ms_of(now);
    const std::string now_text = "2025-03-01T12:00:05.250+00:00";
    auto key = [](std::string name, std::int64_t order, std::uint32_t ms) {
        return SegmentInfo{std::move(name), order, ms, true, std::nullopt};
    };
    auto placed = [&](std::string name, std::int64_t order, std::uint32_t ms, const char* start) {
        auto s = key(std::move(name), order, ms);
        s.start = at(start);
        return s;
    };
    std::vector<SegmentInfo> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(key("news/c" + std::to_string((i * 7) % 12) + ".ts", (i * 7) % 12, 4000));
    SegmentInfo with_pdt = key("news/chunk_7.m4s", 7, 6000);
    with_pdt.pdt = at("2024-05-01T10:00:00Z");
    SegmentInfo placed_a = placed("news/p20.ts", 20, 6000, "2025-03-01T11:59:53Z");
    placed_a.pdt = at("2025-03-01T10:59:53Z");  // a source clock an hour behind: not used
    const std::int64_t a = ms_of(at("2025-03-01T11:59:53Z"));

    struct Case {
        std::string label;
        std::vector<SegmentInfo> segs;
        std::size_t window;
        std::string token;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no key frame", {SegmentInfo{"news/a.ts", 1, 9000, false, std::nullopt}}, 5, "t",
         head("PT5.0S", "PT0.0S", "PT0.0S", now_text) + body(800000, 1, "t", {})},
        {"window 0", {key("news/a.ts", 1, 6000)}, 0, "t",
         head("PT5.0S", "PT0.0S", "PT0.0S", now_text) + body(800000, 1, "t", {})},
        {"a segment without length is left out", {key("news/a.ts", 1, 0)}, 5, "t",
         head("PT5.0S", "PT0.0S", "PT0.0S", now_text) + body(800000, 1, "t", {})},
        {"12 segments, window 5: unplaced ones end at now, one after the other", twelve, 5, "t",
         head("PT4.0S", "PT20.0S", "PT12.0S", now_text) +
             body(800000, 8, "t",  // numbered order + 2: order 0 is the first
                  {{0, n - 20000}, {n - 20000, 4000}, {n - 16000, 4000}, {n - 12000, 4000}, {n - 8000, 4000}, {n - 4000, 4000}})},
        {"the source's date plays no part; the longest in the window",
         {with_pdt, key("other/x.ts", 8, 6006), key("news/y.ts", 9, 5000)}, 5, "T1",
         head("PT6.0S", "PT17.0S", "PT17.0S", now_text) +
             body(800000, 8, "T1", {{0, n - 17006}, {n - 17006, 6000}, {n - 11006, 6006}, {n - 5000, 5000}})},
        {"segments the clock placed together are laid back from the newest by their durations",
         {placed_a, placed("news/p21.ts", 21, 2500, "2025-03-01T11:59:59.5Z")}, 5, "t",
         head("PT6.0S", "PT8.5S", "PT8.5S", now_text) + body(800000, 21, "t", {{0, a + 500}, {a + 500, 6000}, {a + 6500, 2500}})},
        {"media the clock found missing stays a gap",
         {placed_a, placed("news/p21.ts", 21, 2000, "2025-03-01T12:00:02Z")}, 5, "t",
         head("PT6.0S", "PT11.0S", "PT11.0S", now_text) + body(800000, 21, "t", {{0, a}, {a, 6000}, {a + 9000, 2000}})},
        {"equal orders: the cache's first one", {key("news/a.ts", 4, 2000), key("news/b.ts", 4, 3000)}, 5, "t",
         head("PT2.0S", "PT2.0S", "PT2.0S", now_text) + body(800000, 5, "t", {{0, n - 2000}, {n - 2000, 2000}})},
        {"crafted token stays inside the attribute", {key("news/a&b.ts", 1, 4500)}, 5, "x\"/><Evil a=\"$Time$&\n",
         head("PT4.5S", "PT4.5S", "PT4.5S", now_text) +
             body(800000, 2, "x%22%2F%3E%3CEvil%20a%3D%22%24Time%24%26%0A", {{0, n - 4500}, {n - 4500, 4500}})},
    };
    for (const auto& c : cases) {
        auto text = generate_mpd({.segments = c.segs, .stream = "news", .token = c.token, .window_size = c.window,
                                  .bandwidth_bps = 800000, .now = [now] { return now; }});
        EXPECT_EQ(text, c.expected) << c.label;
    }
}

TEST(DashManifest, SegmentAddresses) {
    EXPECT_EQ(dash_segment_address(1740830405250), "dash-1740830405250.ts");
    EXPECT_EQ(dash_address_time("dash-1740830405250.ts"), 1740830405250);
    EXPECT_EQ(dash_address_time("dash-0.ts"), 0);
    for (const char* other : {"dash-.ts", "dash-12a.ts", "dash-12.m4s", "xdash-12.ts", "dash--1.ts",
                              "dash-1234567890123456789.ts", "2025/03/01/12/00/05-02000.ts"})
        EXPECT_FALSE(dash_address_time(other).has_value()) << other;
}

struct Announced {
    std::string availability_start;
    bool states_depth_and_delay = false;
    std::uint64_t start_number = 0;
    std::vector<Timed> timeline;  // the real segments
    std::optional<Timed> placeholder;  // the leading entry from 0 to the first real one
};

Announced read_mpd(const std::string& text) {
    Announced a;
    auto attr = [&](std::string_view name, std::size_t from = 0) {
        const auto p = text.find(std::string(name) + "=\"", from);
        if (p == std::string::npos) return std::string();
        const auto b = p + name.size() + 2;
        return text.substr(b, text.find('"', b) - b);
    };
    a.availability_start = attr("availabilityStartTime");
    a.states_depth_and_delay = !attr("timeShiftBufferDepth").empty() && !attr("suggestedPresentationDelay").empty();
    a.start_number = std::stoull(attr("startNumber"));
    for (std::size_t p = text.find("<S t="); p != std::string::npos; p = text.find("<S t=", p + 1))
        a.timeline.push_back(Timed{std::stoll(attr("t", p)), std::stoll(attr("d", p))});
    if (!a.timeline.empty()) {
        a.placeholder = a.timeline.front();
        a.timeline.erase(a.timeline.begin());
        ++a.start_number;  // the placeholder's number
    }
    return a;
}

// A channel run of unequal segments placed by the server's clock, fetched now and
// then for hours, with an encoder whose media is `rate` times as long as the time it
// takes (1.0: in step with the server's clock). At every fetch: one availability
// start, every duration the segment's own, times continuous and within a second of
// where the clock placed them, the same time and number for a segment at every
// fetch, and the address of each time leads to its segment. Restarts of the run
// (a new cache) go on after the last time and number.
TEST(DashManifest, OneContinuousTimelineThroughHoursAndRestarts) {
    struct Case {
        const char* label;
        double rate;
        bool dated;
    };
    for (const Case c : {Case{"in step, dated", 1.0, true}, Case{"in step, undated", 1.0, false},
                         Case{"encoder slow by 0.1%", 0.999, false}, Case{"encoder fast by 0.1%", 1.001, false}}) {
        SCOPED_TRACE(c.label);
        DashTimelines timelines;
        const auto t0 = at("2025-03-01T12:00:00Z");
        const std::vector<std::uint32_t> lengths = {2000, 1500, 3000, 2500, 1800, 4000, 2002};
        std::map<std::int64_t, std::pair<std::uint32_t, std::uint64_t>> seen;  // t -> d, number
        std::map<std::int64_t, std::int64_t> order_at;                       // t -> order
        std::int64_t last_end = 0, order = 1;
        std::uint64_t last_number = 0;
        std::size_t fetches = 0, left_out = 0;
        auto now = t0;
        for (int run = 0; run < 3; ++run) {
            archive::SegmentClock clock;
            std::vector<SegmentInfo> cache;
            std::map<std::int64_t, SegmentInfo> by_order;
            int identity = 0;
            auto media_end = now;
            const auto stop = now + std::chrono::hours(run == 0 ? 6 : 1);
            bool first_fetch = true;
            while (now < stop) {
                // Segments whose media has ended by now reach the server, the first ones together.
                for (;;) {
                    const std::uint32_t d = lengths[order % lengths.size()];
                    const auto real = std::chrono::microseconds(static_cast<std::int64_t>(d * 1000 / c.rate));
                    const auto arrival = media_end + real + std::chrono::milliseconds((order * 37) % 80);
                    if (arrival > now) break;
                    media_end += real;
                    const auto pdt = media_end - real - std::chrono::hours(1);
                    SegmentInfo s{"news/s" + std::to_string(order) + ".ts", order, d, true};
                    if (c.dated) s.pdt = pdt;
                    s.start = clock.place(arrival, s.pdt, std::chrono::milliseconds(d)).start;
                    cache.push_back(s);
                    by_order[order] = s;
                    ++order;
                }
                while (cache.size() > 30) cache.erase(cache.begin());
                if (!cache.empty()) {
                    const auto fetched = now;
                    const auto text = generate_mpd({.segments = cache, .stream = "news", .token = "t",
                                                    .window_size = 5, .bandwidth_bps = 1,
                                                    .now = [fetched] { return fetched; }, .timelines = &timelines,
                                                    .run = &identity});
                    ++fetches;
                    const auto a = read_mpd(text);
                    SCOPED_TRACE(text);
                    ASSERT_EQ(a.availability_start, kEpoch);
                    ASSERT_TRUE(a.states_depth_and_delay);
                    ASSERT_FALSE(a.timeline.empty());
                    // The placeholder: from 0 to the first real segment, never over the window.
                    ASSERT_TRUE(a.placeholder.has_value());
                    ASSERT_EQ(a.placeholder->t, 0);
                    ASSERT_EQ(a.placeholder->d, a.timeline.front().t);
                    for (std::size_t i = 0; i < a.timeline.size(); ++i) {
                        const auto t = a.timeline[i].t;
                        const auto d = static_cast<std::uint32_t>(a.timeline[i].d);
                        const std::uint64_t number = a.start_number + i;
                        if (i > 0) ASSERT_EQ(number, a.start_number + i);
                        auto known = seen.find(t);
                        if (known != seen.end()) {
                            ASSERT_EQ(known->second, std::make_pair(d, number)) << "t=" << t;
                            continue;
                        }
                        // Newly announced: after everything before it, numbered next.
                        const auto name = timelines.name_at("news", t);
                        ASSERT_TRUE(name.has_value()) << t;
                        const auto o = std::stoll(name->substr(6, name->size() - 9));
                        const auto& seg = by_order.at(o);
                        ASSERT_EQ(d, seg.duration_ms) << *name;
                        const auto clock_at = ms_of(*seg.start);
                        ASSERT_LE(std::abs(t - clock_at), DashTimelines::kGap) << *name;
                        // Never announced as ending after the fetch by more than a timeline
                        // kept continuous over a clock that placed media a little early.
                        ASSERT_LE(t + d, ms_of(fetched) + DashTimelines::kGap)
                            << "announced ahead of the fetch: " << *name;
                        if (last_end != 0) {
                            ASSERT_GE(t, last_end) << *name;
                            // A gap only where the clock put one.
                            if (t > last_end) ASSERT_GT(clock_at + 100 - last_end, DashTimelines::kGap) << *name;
                        }
                        ASSERT_GT(number, last_number);
                        if (!first_fetch) ASSERT_EQ(number, last_number + 1) << *name;
                        seen[t] = {d, number};
                        order_at[t] = o;
                        last_end = t + d;
                        last_number = number;
                    }
                    first_fetch = false;
                }
                now += std::chrono::milliseconds(order % 3 == 0 ? 1300 : 7100);
            }
            // Segments the timeline left out: at most the ones that met a clock it had run ahead of.
            left_out = static_cast<std::size_t>(order - 1) - seen.size();
        }
        EXPECT_GT(fetches, 3000u);
        // Beyond what a run's first fetch leaves unlisted (older than its window), the
        // fast encoder loses about one segment each time its media has run a second ahead.
        EXPECT_LE(left_out, 3u * 30u + (c.rate > 1.0 ? 40u : 0u));
        if (c.rate > 1.0) EXPECT_GE(left_out, 5u) << "a fast encoder's timeline must meet the clock again";
    }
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

namespace pelorin::viewer {
namespace {

// A window kept across a restart comes back in a new process (fresh timelines) with
// the times it was announced at and, once told, the numbers it had; what follows
// goes on after it. Without being told, the numbers follow the orders.
TEST(DashManifest, AKeptWindowKeepsItsTimesAndNumbersInANewProcess) {
    const auto t0 = at("2025-03-01T12:00:00Z");
    const auto info = [&](std::int64_t order, std::int64_t start_ms) {
        return SegmentInfo{"news/" + std::to_string(order) + ".ts", order, 2000, true, std::nullopt,
                           t0 + std::chrono::milliseconds(start_ms)};
    };
    const auto ptrs = [](const std::vector<SegmentInfo>& v) {
        std::vector<const SegmentInfo*> p;
        for (const auto& s : v) p.push_back(&s);
        return p;
    };
    // The first process: an earlier run at orders 100..105 (so the numbers of the next
    // one are not its orders + 2), then a run that began at order 7, one segment at a time.
    DashTimelines before;
    {
        std::vector<SegmentInfo> earlier;
        for (std::int64_t order = 100; order < 106; ++order) earlier.push_back(info(order, (order - 106) * 2000 - 10000));
        before.place("news", &earlier, ptrs(earlier), t0);
    }
    std::vector<SegmentInfo> cache;
    std::vector<DashTimelines::Entry> announced;
    for (std::int64_t order = 7; order < 13; ++order) {
        cache.push_back(info(order, (order - 7) * 2000 + 300));
        announced = before.place("news", &cache, ptrs(cache), t0 + std::chrono::seconds(60));
    }
    ASSERT_EQ(announced.size(), 6u);
    const auto kept_from = announced.begin() + 3;  // orders 10..12
    const auto first = before.announced("news", kept_from->name);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, kept_from->t_ms);
    EXPECT_EQ(first->second, kept_from->number);
    EXPECT_FALSE(before.announced("news", "news/unknown.ts"));
    EXPECT_FALSE(before.announced("other", kept_from->name));

    ASSERT_NE(kept_from->number, 10u + 2u);
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told what was announced" : "not told");
        DashTimelines after;
        if (told) {
            std::vector<channel::KeptAnnounced> kept;
            for (auto it = kept_from; it != announced.end(); ++it)
                kept.push_back({10 + (it - kept_from), it->name, it->t_ms, it->d_ms, it->number});
            after.restore("news", kept);
        }
        std::vector<SegmentInfo> kept;
        for (auto it = kept_from; it != announced.end(); ++it)
            kept.push_back(SegmentInfo{it->name, 10 + (it - kept_from), it->d_ms, true, std::nullopt,
                                       config::UtcTime(std::chrono::milliseconds(it->t_ms))});
        // The new run's first segment arrived before the first fetch, placed at the end.
        kept.push_back(SegmentInfo{"news/13.ts", 13, 2000, true, std::nullopt,
                                   config::UtcTime(std::chrono::milliseconds(announced.back().t_ms + 2000))});
        const int cache_key = 0;
        const auto again = after.place("news", &cache_key, ptrs(kept), t0 + std::chrono::seconds(70));
        ASSERT_EQ(again.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(again[i].t_ms, kept_from[i].t_ms) << i;
            EXPECT_EQ(again[i].number, told ? kept_from[i].number : static_cast<std::uint64_t>(10 + i + 2)) << i;
        }
        EXPECT_EQ(again[3].t_ms, announced.back().t_ms + 2000);
        EXPECT_EQ(again[3].number, again[2].number + 1);
    }
}

// A kept window whose first segments were never announced (left out, the timeline
// having run ahead of the clock): every document of the new process lists the
// announced ones as they were, the first as much as the later ones, until new media
// follows them. Taking the unlisted first orders for the start of another run made
// the later documents empty.
TEST(DashManifest, AKeptWindowWithUnannouncedFirstSegmentsStaysListedInEveryDocument) {
    const std::int64_t base = 1'798'000'000'000;
    std::vector<channel::KeptAnnounced> kept;
    std::vector<SegmentInfo> cache;
    // Orders 3 and 4 left out by the old timeline, 5..7 announced, 8 arrived after the
    // last document and was never placed.
    for (std::int64_t order = 3; order < 9; ++order) {
        const std::int64_t t = base + (order - 3) * 2000;
        const std::uint64_t number = order < 5 || order == 8 ? 0 : static_cast<std::uint64_t>(order + 40);
        kept.push_back({order, "news/" + std::to_string(order) + ".ts", t, 2000, number});
        cache.push_back(SegmentInfo{kept.back().name, order, 2000, true, std::nullopt,
                                    config::UtcTime(std::chrono::milliseconds(t))});
    }
    std::vector<const SegmentInfo*> ptrs;
    for (const auto& c : cache) ptrs.push_back(&c);
    DashTimelines after;
    after.restore("news", kept);
    const int run = 0;
    const auto now = config::UtcTime(std::chrono::milliseconds(base + 11'000));
    for (int document = 0; document < 4; ++document) {
        SCOPED_TRACE(document);
        const auto listed = after.place("news", &run, ptrs, now + std::chrono::milliseconds(500 * document));
        ASSERT_EQ(listed.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(listed[i].t_ms, kept[i + 2].t_ms) << i;
            EXPECT_EQ(listed[i].number, kept[i + 2].number) << i;
        }
        // The one never placed follows on, continuous and numbered next.
        EXPECT_EQ(listed[3].t_ms, listed[2].t_ms + listed[2].d_ms);
        EXPECT_EQ(listed[3].number, listed[2].number + 1);
    }
    // A window none of which was announced is placed afresh, as after a crash.
    for (auto& k : kept) k.number = 0;
    DashTimelines fresh;
    fresh.restore("news", kept);
    EXPECT_EQ(fresh.place("news", &run, ptrs, now).size(), 6u);
}

}  // namespace
}  // namespace pelorin::viewer
