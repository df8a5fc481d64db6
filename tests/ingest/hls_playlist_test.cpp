/*
 * Checks the HLS reader from text to usable addresses. parse_playlist() yields either a media or a
 * master playlist, or an error text; select_variant() then picks one variant of a master, and
 * resolve_segment_url() turns the entries' URIs into full URLs. Most tests are tables of inputs
 * and wanted results, with the input streamed on failure so that the broken row can be found. The
 * recurring rule is leniency: an odd value keeps its entry, while a missing header or a number out
 * of range rejects the whole text.
 */
#include "ingest/hls_playlist.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelorin::ingest {
namespace {

using namespace std::chrono;

// Adds the time of day to midnight of the date, so utc(2024, 1, 1, 0, 0, 0, 500) is half a second
// into 2024.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return SysTime{sys_days{year{y} / mo / d}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                 milliseconds{ms}};
}

TEST(HlsPlaylist, ReadsMediaPlaylist) {
  // One body holds many tolerated oddities: a byte order mark, CRLF line ends, a plain comment, a
  // blank line, a title with a comma, an unreadable duration and a URI with no EXTINF of its own.
  const auto text =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-TARGETDURATION:6\r\n"
      "#EXT-X-MEDIA-SEQUENCE:1234\r\n"
      "# a comment line\r\n"
      "#EXTINF:6.006,\r\n"
      "seg1.ts\r\n"
      "\r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T01:00:00.500+01:00\r\n"
      "#EXTINF:5,title, with comma\r\n"
      "http://cdn/seg2.ts?x=1\r\n"
      "#EXTINF:abc,\r\n"
      "seg 3.ts\r\n"
      "seg4.ts\r\n"
      "#EXT-X-ENDLIST\r\n";
  const auto parsed = parse_playlist(text);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto* media = std::get_if<MediaPlaylist>(&*parsed);
  // get_if gives null when the text was read as a master playlist; stopping here keeps the lines
  // below from dereferencing it.
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->target_duration, 6u);
  EXPECT_EQ(media->media_sequence, 1234u);
  EXPECT_TRUE(media->end_list);
  ASSERT_EQ(media->segments.size(), 4u);
  EXPECT_EQ(media->segments[0].uri, "seg1.ts");
  EXPECT_FLOAT_EQ(media->segments[0].duration, 6.006f);
  EXPECT_FALSE(media->segments[0].discontinuity);
  EXPECT_FALSE(media->segments[0].program_date_time);
  EXPECT_EQ(media->segments[1].uri, "http://cdn/seg2.ts?x=1");
  EXPECT_FLOAT_EQ(media->segments[1].duration, 5.0f);
  // The tag marks just the entry that follows it: segment 0 before it and segment 3 after it both
  // stay false.
  EXPECT_TRUE(media->segments[1].discontinuity);
  // 01:00:00.500 at offset +01:00 is 00:00:00.500 UTC, so the offset is subtracted and the
  // milliseconds are kept.
  EXPECT_EQ(media->segments[1].program_date_time, utc(2024, 1, 1, 0, 0, 0, 500));
  // An unreadable EXTINF gives NaN, which differs from the 0 of a missing one. NaN is unequal to
  // itself, so the check needs isnan.
  EXPECT_TRUE(std::isnan(media->segments[2].duration));
  EXPECT_EQ(media->segments[2].uri, "seg 3.ts");
  // No EXTINF at all: duration 0 (the fetcher then assumes 5 s).
  EXPECT_EQ(media->segments[3].duration, 0.0f);
  EXPECT_FALSE(media->segments[3].discontinuity);
}

TEST(HlsPlaylist, ReadsMasterPlaylist) {
  // Commas inside the quoted CODECS must not split the attribute list, or RESOLUTION and BANDWIDTH
  // after it would be misread. The blank line before high/index.m3u8 must not be taken as its URI.
  const auto text =
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
      "low/index.m3u8\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"iframe.m3u8\"\n"
      "#EXT-X-STREAM-INF:CODECS=\"a,b\",RESOLUTION=1920x1080,BANDWIDTH=3000000\n"
      "\n"
      "high/index.m3u8\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=1\n"
      "nobw.m3u8\n";
  const auto parsed = parse_playlist(text);
  ASSERT_TRUE(parsed);
  const auto* master = std::get_if<MasterPlaylist>(&*parsed);
  ASSERT_NE(master, nullptr);
  // The I-frame tag carries its URI inside itself and adds no variant, so four tags give three
  // entries.
  ASSERT_EQ(master->variants.size(), 3u);
  EXPECT_EQ(master->variants[0].uri, "low/index.m3u8");
  EXPECT_EQ(master->variants[0].bandwidth, 800000u);
  EXPECT_EQ(master->variants[0].resolution, (Resolution{640, 360}));
  EXPECT_EQ(master->variants[1].uri, "high/index.m3u8");
  EXPECT_EQ(master->variants[1].bandwidth, 3000000u);
  EXPECT_EQ(master->variants[1].resolution, (Resolution{1920, 1080}));
  // A variant without BANDWIDTH is kept with 0, which sorts it lowest in a selection by bandwidth.
  EXPECT_EQ(master->variants[2].bandwidth, 0u);
  EXPECT_FALSE(master->variants[2].resolution);
}

TEST(HlsPlaylist, RejectsWhatIsNoPlaylist) {
  // Entries without the #EXTM3U header are refused even if they look like segments. The last body
  // needs its explicit length of 4, because it contains a zero byte that would otherwise end the
  // view after two.
  for (const std::string_view body :
       {std::string_view(""), std::string_view("   \n"), std::string_view("<html><body>404</body></html>"),
        std::string_view("#EXTINF:5,\nseg.ts\n"), std::string_view("\x47\x40\x00\x10", 4)}) {
    EXPECT_FALSE(parse_playlist(body)) << body;
  }
  // An empty media playlist is a playlist.
  const auto empty = parse_playlist("#EXTM3U\n#EXT-X-TARGETDURATION:4\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<MediaPlaylist>(*empty).segments.empty());
}

TEST(HlsPlaylist, ProgramDateTimeForms) {
  struct Case {
    const char* text;
    std::optional<SysTime> want;
  };
  // Offsets are taken off the local time: 22:30 at -01:30 is 24:00, the start of the next day. No
  // offset reads as UTC, and a space may stand for the T. A day that does not exist, missing
  // seconds, an empty fraction or trailing text makes the date absent.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", utc(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T00:00:00.123Z", utc(2024, 1, 1, 0, 0, 0, 123)},
      {"2024-01-01T02:00:00+02:00", utc(2024, 1, 1, 0, 0, 0)},
      {"2023-12-31T22:30:00-01:30", utc(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T02:00:00+0200", utc(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T02:00:00+02", utc(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T00:00:00", utc(2024, 1, 1, 0, 0, 0)},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-01-01 00:00:00Z", utc(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      // Dates the clock type cannot hold (or subtract from now) are absent, never wrapped.
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"1700-06-01T00:00:00Z", std::nullopt},
      {"2300-01-01T00:00:00+14:00", std::nullopt},
      {"2100-01-01T00:00:00Z", utc(2100, 1, 1, 0, 0, 0)},
      {"1900-01-01T00:00:00Z", utc(1900, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_program_date_time(c.text), c.want) << c.text;
  // In a playlist: the entry stays, without a date.
  const auto parsed = parse_playlist("#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:9999-12-31T23:59:59.999Z\n#EXTINF:2,\na.ts\n");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& media = std::get<MediaPlaylist>(*parsed);
  // The date is out of range, yet the segment must survive: only the optional field is dropped,
  // and parsing does not fail.
  ASSERT_EQ(media.segments.size(), 1u);
  EXPECT_FALSE(media.segments[0].program_date_time);
}

// A number too large for what it is read into makes the playlist malformed; a number that
// fits, or text that is no number at all, keeps the lenient reading.
TEST(HlsPlaylist, NumbersOutsideTheirTypeAreMalformed) {
  struct Case {
    const char* what;
    std::string body;
    bool readable;
  };
  // The integers top out at 2^64 - 1 = 18446744073709551615, so one more is refused. A float ends
  // near 3.4e38, so 1e40 and -1e39 are refused while 1e30 passes. The text "six" is no number at
  // all and leaves the playlist readable.
  const std::vector<Case> cases = {
      {"target duration 1e20", "#EXTM3U\n#EXT-X-TARGETDURATION:1e20\n#EXTINF:2,\na.ts\n", false},
      {"target duration 2^64", "#EXTM3U\n#EXT-X-TARGETDURATION:18446744073709551616\n", false},
      {"target duration 1e400", "#EXTM3U\n#EXT-X-TARGETDURATION:1e400\n", false},
      {"target duration inf", "#EXTM3U\n#EXT-X-TARGETDURATION:inf\n", false},
      {"target duration just below 2^64", "#EXTM3U\n#EXT-X-TARGETDURATION:1.8e19\n", true},
      {"target duration not a number", "#EXTM3U\n#EXT-X-TARGETDURATION:six\n", true},
      {"media sequence past 64 bits", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616\n", false},
      {"media sequence at the top", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n", true},
      {"extinf past float", "#EXTM3U\n#EXTINF:1e40,\na.ts\n", false},
      {"extinf negative past float", "#EXTM3U\n#EXTINF:-1e39,\na.ts\n", false},
      {"extinf large but a float", "#EXTM3U\n#EXTINF:1e30,\na.ts\n", true},
      {"bandwidth past 64 bits", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999\nv.m3u8\n", false},
      {"bandwidth at the top", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=18446744073709551615\nv.m3u8\n", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_playlist(c.body);
    EXPECT_EQ(parsed.has_value(), c.readable) << c.what;
    if (!parsed) {
      // Checking the message makes sure the body was refused for its number and not for some other
      // reason.
      EXPECT_NE(parsed.error().find("out of range"), std::string::npos) << c.what << ": " << parsed.error();
    }
  }
  const auto top = parse_playlist("#EXTM3U\n#EXT-X-TARGETDURATION:1.8e19\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n");
  ASSERT_TRUE(top);
  // 1.8e19 is exact as a double, so equality holds. The sequence below it is not: as a double it
  // would round up to 2^64, so it has to be read as an integer.
  EXPECT_EQ(std::get<MediaPlaylist>(*top).target_duration, 18000000000000000000u);
  EXPECT_EQ(std::get<MediaPlaylist>(*top).media_sequence, 18446744073709551615u);
}

TEST(HlsPlaylist, SelectsMiddleVariantByBandwidth) {
  // Names follow the input position, v0, v1 and so on, so the wanted name tells which entry was
  // picked even when bandwidths are equal.
  auto v = [](std::initializer_list<std::uint64_t> bws) {
    std::vector<VariantStream> out;
    int i = 0;
    for (auto bw : bws) out.push_back({"v" + std::to_string(i++), bw, std::nullopt});
    return out;
  };
  struct Case {
    std::vector<VariantStream> variants;
    const char* want;
  };
  // The choice is index size / 2 after sorting by bandwidth, lowest first. For 3000000, 800000,
  // 1500000 that is index 1, the 1500000 of v2; of two variants it is the higher. With equal
  // bandwidths v1 is wanted, so ties must keep their input order.
  const Case cases[] = {
      {v({3000000, 800000, 1500000}), "v2"},
      {v({800000, 3000000}), "v1"},
      {v({500}), "v0"},
      {v({1000, 1000}), "v1"},
      {v({1000, 1000, 1000}), "v1"},
      {v({4, 3, 2, 1}), "v1"},  // sorted 1,2,3,4 -> index 2 -> value 2
  };
  for (const auto& c : cases) {
    const auto chosen = select_variant(c.variants);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->uri, c.want);
  }
  const auto none = select_variant({});
  // An empty master playlist must give an error, since there is no middle entry to index.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No variants found in master playlist");
}

TEST(HlsPlaylist, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;  // nullptr: error
  };
  // The base loses its file name and query before the reference is applied, while a query on the
  // reference stays. "//cdn" replaces the host and keeps the scheme, and a space is escaped as
  // %20. A base that is no URL fails even with an absolute reference.
  const Case cases[] = {
      {"http://a/live/index.m3u8", "s1.ts", "http://a/live/s1.ts"},
      {"http://b/x/index.m3u8?token=1", "s1.ts", "http://b/x/s1.ts"},
      {"http://a/live/index.m3u8", "../other/s1.ts", "http://a/other/s1.ts"},
      {"http://a/live/index.m3u8", "/root/s1.ts", "http://a/root/s1.ts"},
      {"http://a/live/index.m3u8", "//cdn/s1.ts", "http://cdn/s1.ts"},
      {"http://a:8080/live/index.m3u8", "s1.ts?q=1", "http://a:8080/live/s1.ts?q=1"},
      {"http://a/live/index.m3u8", "https://c/abs.ts", "https://c/abs.ts"},
      {"http://a/live/", "./", "http://a/live/"},
      {"http://a/live/index.m3u8", "seg 1.ts", "http://a/live/seg%201.ts"},
      {"not a url", "s1.ts", nullptr},
      {"not a url", "http://c/abs.ts", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = resolve_segment_url(c.base, c.ref);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " + " << c.ref;
    } else {
      ASSERT_TRUE(got) << c.base << " + " << c.ref << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(playlist_base_url("http://a/live/index.m3u8?token=abc").value(), "http://a/live/");
  // A bare host has no path to cut, so the root slash is added and relative names can be appended.
  EXPECT_EQ(playlist_base_url("http://a").value(), "http://a/");
}

}  // namespace
}  // namespace pelorin::ingest
