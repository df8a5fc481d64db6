/*
 * Tests the text of HLS and fMP4 playlists without a server. Cached segments are reduced to those
 * with a key frame, sorted by order and cut to the last few, then written with their durations and
 * URIs carrying the viewer's token. For HLS the work can be split: a shared template holds the
 * part common to viewers of a channel, and rendering adds the token and track filter. The tests
 * require the split path to give the same text as building the playlist in one go.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/track_filter.hpp"
#include "harness/log_capture.hpp"
#include "runtime/time_text.hpp"
#include "viewer/fmp4_output.hpp"
#include "viewer/hls_playlist.hpp"

namespace pelorin::viewer {
namespace {

using config::SegmentInfo;

// Builds a segment with a key frame and no date unless told otherwise; a date given as text is
// parsed first.
SegmentInfo seg(std::string name, std::int64_t order, std::uint32_t ms, bool key = true,
                std::optional<std::string> pdt = std::nullopt) {
    SegmentInfo s{std::move(name), order, ms, key, std::nullopt};
    if (pdt) s.pdt = runtime::parse_rfc3339(*pdt);
    return s;
}

std::vector<SegmentInfo> example_segments() {
    return {seg("ch1/s40.ts", 40, 8000), seg("ch1/s41.ts", 41, 6000, true, "2024-05-01T10:00:00Z"),
            seg("ch1/s42.ts", 42, 6006), seg("ch1/s43.ts", 43, 5994)};
}

// An absent filter and an empty one are different inputs: the first adds nothing to a URI, the
// second adds an empty filter.tracks parameter.
struct PlaylistCase {
    std::string label;
    std::vector<SegmentInfo> segments;
    std::string token;
    std::optional<std::string> filter;
    std::size_t window;
    std::string expected;
};

TEST(HlsPlaylist, TableOfCases) {
    // The target duration is the longest key-frame segment rounded up to whole seconds: 6001 ms
    // gives 7, and the 20000 ms segment without a key frame is ignored. With no key-frame segment
    // the header falls back to a target of 5 and a sequence of 0. Equal orders keep their input
    // order, as p and q do at -3. The stream prefix is removed once from the front, so
    // ch1/ch1/s.ts becomes ch1/s.ts, while a name under another prefix stays whole.
    const std::vector<PlaylistCase> cases = {
        {"example: window 3, target from a segment outside the window", example_segments(), "T1", std::nullopt, 3,
         "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:41\n"
         "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00+00:00\n"
         "#EXTINF:6.000,\ns41.ts?token=T1\n#EXTINF:6.006,\ns42.ts?token=T1\n#EXTINF:5.994,\ns43.ts?token=T1\n"},
        {"no key-frame segment", {seg("ch1/a.ts", 1, 9000, false), seg("ch1/b.ts", 2, 4000, false)}, "T", std::nullopt,
         3, "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"},
        {"fewer than window, out of order, non-key left out, rounding up",
         {seg("ch1/b.ts", 8, 6001), seg("ch1/x.ts", 9, 20000, false), seg("ch1/a.ts", 7, 5005)}, "tok",
         std::nullopt, 10,
         "#EXTM3U\n#EXT-X-TARGETDURATION:7\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:7\n"
         "#EXTINF:5.005,\na.ts?token=tok\n#EXTINF:6.001,\nb.ts?token=tok\n"},
        {"negative order, stable sort of equal orders, pdt with fraction, zero duration",
         {seg("ch1/p.ts", -3, 0, true, "2024-05-01T10:00:00.5Z"), seg("ch1/q.ts", -3, 1000)}, "t", std::nullopt, 5,
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:-3\n"
         "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00.500+00:00\n"
         "#EXTINF:0.000,\np.ts?token=t\n#EXTINF:1.000,\nq.ts?token=t\n"},
        {"foreign name whole, prefix removed once", {seg("other/s.ts", 1, 1000), seg("ch1/ch1/s.ts", 2, 1000)}, "t",
         std::nullopt, 5,
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n"
         "#EXTINF:1.000,\nother/s.ts?token=t\n#EXTINF:1.000,\nch1/s.ts?token=t\n"},
        {"filter written back without leading zeros", {seg("ch1/s.ts", 1, 2000)}, "t", "v01a002", 5,
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n"
         "#EXTINF:2.000,\ns.ts?token=t&filter.tracks=v1a2\n"},
        {"empty filter still appended", {seg("ch1/s.ts", 1, 2000)}, "t", "", 5,
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n"
         "#EXTINF:2.000,\ns.ts?token=t&filter.tracks=\n"},
        {"crafted token cannot add lines or query keys", {seg("ch1/s.ts", 1, 2000)},
         "a&b=c\n#EXT-X-ENDLIST\r\n?x y%", std::nullopt, 5,
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n"
         "#EXTINF:2.000,\ns.ts?token=a%26b%3Dc%0A%23EXT-X-ENDLIST%0D%0A%3Fx%20y%25\n"},
        {"uuid token unchanged", {seg("ch1/s.ts", 1, 2000)}, "0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt, 5,
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n"
         "#EXTINF:2.000,\ns.ts?token=0f8fad5b-d9cb-469f-a165-70867728950e\n"},
    };
    for (const auto& c : cases) {
        // Declared outside the call because the generator takes a pointer to it, and a null
        // pointer means no filter.
        std::optional<config::TrackFilter> filter;
        if (c.filter) filter = config::parse_track_filter(*c.filter).value();
        EXPECT_EQ(generate_playlist(c.segments, "ch1", c.token, filter ? &*filter : nullptr, c.window), c.expected)
            << c.label;
    }
}

TEST(HlsPlaylist, WindowKeepsHighestOrders) {
    std::vector<SegmentInfo> segs;
    // Segments are added from 11 down to 0, so taking the last five by position would list 4 to 0.
    // The right window is 7 to 11, in rising order.
    for (int i = 11; i >= 0; --i) segs.push_back(seg("ch1/s" + std::to_string(i) + ".ts", i, 1000));
    auto text = generate_playlist(segs, "ch1", "t", nullptr, 5);
    EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:7\n"), std::string::npos);
    EXPECT_NE(text.find("s7.ts?token=t\n#EXTINF:1.000,\ns8.ts"), std::string::npos);
    EXPECT_TRUE(text.ends_with("s11.ts?token=t\n"));
    EXPECT_EQ(text.find("s6.ts"), std::string::npos);
}

// One channel's text is built once per list and window and shared; each viewer's
// token (and filter) goes into every URI of it, never into the shared text.
TEST(HlsPlaylist, SharedTemplatePerSnapshotAndWindow) {
    auto first = std::make_shared<config::SegmentSnapshot>(config::SegmentSnapshot{example_segments(), 1});
    const std::string stream = "shared-template-test";
    // The pointer a is held to the end of the test, so its address can't be reused and comparing
    // it with later templates is reliable.
    auto a = shared_playlist_template(first, stream, 3);
    EXPECT_EQ(shared_playlist_template(first, stream, 3), a);
    // Only one window is remembered for a snapshot: asking for 2 replaces the template for 3,
    // which is why the next request for 3 gives a new object.
    EXPECT_NE(shared_playlist_template(first, stream, 2), a);
    auto b = shared_playlist_template(first, stream, 3);
    EXPECT_NE(b, a);  // the window changed back: built again, equal
    EXPECT_EQ(b->text, a->text);

    auto filter = config::parse_track_filter("v01a2").value();
    // The second token contains a space, a slash, & and ?, so both paths must encode it in the
    // same way to match.
    for (const std::string token : {"T1", "other token/&?"}) {
        EXPECT_EQ(render_playlist(*b, token, nullptr), generate_playlist(first->segments, stream, token, nullptr, 3));
        EXPECT_EQ(render_playlist(*b, token, &filter), generate_playlist(first->segments, stream, token, &filter, 3));
    }
    // A token in this text would be handed to other viewers of the channel.
    EXPECT_EQ(b->text.find("token"), std::string::npos);

    auto segments = example_segments();
    segments.push_back(seg("ch1/s44.ts", 44, 4000));
    auto second = std::make_shared<config::SegmentSnapshot>(config::SegmentSnapshot{segments, 2});
    auto c = shared_playlist_template(second, stream, 3);
    EXPECT_NE(c, b);
    // The names start with ch1/ but the stream has another name here, so the prefix is not
    // removed.
    EXPECT_TRUE(render_playlist(*c, "T1", nullptr).ends_with("ch1/s44.ts?token=T1\n"));
    // The new snapshot is now the remembered one, and asking again returns the same object.
    EXPECT_EQ(shared_playlist_template(second, stream, 3), c);
}

TEST(HlsPlaylist, TrackFilterDiagnosticText) {
    auto f = config::parse_track_filter("v0a1v2").value();
    // Tracks are grouped by kind and also listed in the order they were written, so v0a1v2 keeps
    // the audio track between the two video tracks.
    EXPECT_EQ(track_filter_text(f),
              "TrackFilter { video_tracks: [0, 2], audio_tracks: [1], original_order: [Video(0), Audio(1), Video(2)] }");
    // The pointer overload wraps the same text in Some(...), and a null pointer gives None.
    EXPECT_EQ(track_filter_text(&f), "Some(" + track_filter_text(f) + ")");
    EXPECT_EQ(track_filter_text(nullptr), "None");
}

TEST(Fmp4Playlist, ExampleAndEdgeCases) {
    EXPECT_EQ(generate_fmp4_playlist(example_segments(), "ch1", "T1", 3),
              "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:41\n"
              "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00+00:00\n"
              "#EXTINF:6.000,\ns41.fmp4?token=T1\n#EXTINF:6.006,\ns42.fmp4?token=T1\n"
              "#EXTINF:5.994,\ns43.fmp4?token=T1\n");
    // No key-frame segment gives the fallback target of 5 and a sequence of 0. This is not the
    // same as the zero window below, which keeps the real target of 8 and leaves the sequence line
    // out.
    EXPECT_EQ(generate_fmp4_playlist(std::vector<SegmentInfo>{seg("ch1/a.ts", 1, 1000, false)}, "ch1", "T", 3),
              "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n");
    EXPECT_EQ(generate_fmp4_playlist(example_segments(), "ch1", "T", 0),
              "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXT-X-VERSION:7\n");
    // Every ".ts" is rewritten, also in a foreign name; a token can't break the line.
    EXPECT_EQ(generate_fmp4_playlist(std::vector<SegmentInfo>{seg("x.ts/y.ts", 5, 2500)}, "ch1", "a\nb", 3),
              "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:5\n"
              "#EXTINF:2.500,\nx.fmp4/y.fmp4?token=a%0Ab\n");
}

TEST(Fmp4Playlist, EachListedSegmentIsLogged) {
    // The capture must exist before the playlist is generated, or the lines would be missed.
    test::CapturedLogs logs;
    generate_fmp4_playlist(example_segments(), "ch1", "T1", 3);
    std::vector<std::string> added;
    for (const auto& l : logs.lines())
        if (l.text.starts_with("Adding fMP4 segment")) {
            EXPECT_EQ(l.level, spdlog::level::debug);
            added.push_back(l.text);
        }
    // One line for each listed segment, in playlist order and with the rewritten name; s40 is
    // outside the window and is not logged.
    EXPECT_EQ(added, (std::vector<std::string>{"Adding fMP4 segment to playlist: s41.fmp4 with order 41",
                                               "Adding fMP4 segment to playlist: s42.fmp4 with order 42",
                                               "Adding fMP4 segment to playlist: s43.fmp4 with order 43"}));
}

}  // namespace
}  // namespace pelorin::viewer
