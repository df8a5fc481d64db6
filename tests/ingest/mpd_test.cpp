/*
 * Checks the DASH manifest reader, which searches the text for plain markers and builds no XML
 * tree. parse_mpd() returns no error: what it cannot read is left out or replaced by a default, so
 * the tests look at the segments that remain. It tries the first SegmentTemplate, then
 * SegmentList, then BaseURL, and several tests add a later form to show that an earlier one was
 * passed over. Further tests cover the limits on list and template size, and the helpers that
 * build URLs, names and refresh times.
 */
#include "ingest/mpd.hpp"

#include <random>

#include <gtest/gtest.h>

namespace pelorin::ingest {
namespace {

// Ends in a slash because relative references are appended to it as they are.
const std::string base = "http://h/live/";

// For tests where only the addresses and their order matter, not numbers or durations.
std::vector<std::string> urls(const MpdInfo& info) {
  std::vector<std::string> out;
  for (const auto& s : info.segments) out.push_back(s.url);
  return out;
}

TEST(Mpd, Entities) {
  EXPECT_EQ(decode_xml_entities("a&amp;b&lt;&gt;&quot;&apos;"), "a&b<>\"'");
  // Decimal 65 and hexadecimal 42 are A and B; 1F600 lies above FFFF and becomes four UTF-8 bytes.
  EXPECT_EQ(decode_xml_entities("&#65;&#x42;&#x1F600;"), "AB\xF0\x9F\x98\x80");
  // What cannot be decoded stays as written: a name outside the five of XML, a lone ampersand, the
  // surrogate D800, which is no character, and a number without digits.
  EXPECT_EQ(decode_xml_entities("&nbsp; & &#xD800; &#;"), "&nbsp; & &#xD800; &#;");
}

TEST(Mpd, Attributes) {
  struct Case {
    const char* element;
    const char* name;
    std::optional<std::string> want;
  };
  // An empty value is present and differs from an absent one. A value without its closing quote is
  // absent, and so is one in single quotes.
  const Case cases[] = {
      {"<S t=\"1\" d=\"2\" />", "t", "1"},
      {"<S t=\"1\" d=\"2\" />", "d", "2"},
      {"<S t=\"1\" />", "d", std::nullopt},
      {"<X id=\"5\" />", "d", std::nullopt},  // not the tail of a longer name
      {"<X a=\"\" />", "a", ""},
      {"<X a=\"open />", "a", std::nullopt},
      {"<X a='single' />", "a", std::nullopt},
      {"<X media=\"s.m4s?a=1&amp;b=2\" />", "media", "s.m4s?a=1&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_xml_attribute(c.element, c.name), c.want) << c.element << " " << c.name;
}

TEST(Mpd, Iso8601Durations) {
  struct Case {
    const char* value;
    std::optional<double> want;
  };
  // Hours, minutes and seconds add up: PT1H2M3S is 3600 + 120 + 3 = 3723. Trailing digits with no
  // unit are ignored, so PT1M30 is 60, while a unit with no digits makes the whole value absent.
  // Days are not read, and the letters must be capitals.
  const Case cases[] = {
      {"PT2S", 2.0},        {"PT1.5S", 1.5},  {"PT1H2M3S", 3723.0}, {"PT0S", 0.0},  {"PT", 0.0},
      {"PTS", std::nullopt}, {"P1DT1S", std::nullopt}, {"", std::nullopt}, {"P", std::nullopt},
      {"PT1M30", 60.0},     {"PTxS", std::nullopt},   {"pt2s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = std::string("<MPD minBufferTime=\"") + c.value + "\">";
    EXPECT_EQ(parse_iso8601_duration(text, "minBufferTime"), c.want) << c.value;
  }
  // A missing attribute is absent, not 0; PT0S and PT in the table do give 0.
  EXPECT_EQ(parse_iso8601_duration("<MPD>", "minBufferTime"), std::nullopt);
}

TEST(Mpd, DynamicFlagAndBufferTime) {
  auto info = parse_mpd(R"(<MPD type="dynamic" minBufferTime="PT6S"></MPD>)", base);
  EXPECT_TRUE(info.is_dynamic);
  EXPECT_EQ(info.min_buffer_time, 6.0);
  info = parse_mpd(R"(<MPD type="static"></MPD>)", base);
  EXPECT_FALSE(info.is_dynamic);
  // With no minBufferTime the reader falls back to 2 seconds, which dash_refresh_interval() later
  // relies on.
  EXPECT_EQ(info.min_buffer_time, 2.0);
  // Only the double-quoted form, standing on its own, is read.
  info = parse_mpd(R"(<MPD type='dynamic'></MPD>)", base);
  EXPECT_FALSE(info.is_dynamic);
  info = parse_mpd(R"(<MPD profiletype="dynamic"></MPD>)", base);
  // "type" is only the tail of "profiletype" here, so a bare search for the marker would wrongly
  // match.
  EXPECT_FALSE(info.is_dynamic);
}

TEST(Mpd, TemplateWithFixedDuration) {
  const auto info = parse_mpd(R"(<MPD><Period><AdaptationSet>
      <SegmentTemplate media="seg_$Number%05d$.m4s" initialization="init.mp4" startNumber="7" duration="4000" timescale="1000"/>
      </AdaptationSet></Period></MPD>)",
                              base);
  // With a duration but no timeline the manifest does not say how many segments exist; the reader
  // lists five, counting up from startNumber, here 7 to 11.
  ASSERT_EQ(info.segments.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(info.segments[i].number, 7 + i);
    // 4000 units at 1000 per second are 4 seconds, reported as 4000 ms.
    EXPECT_EQ(info.segments[i].duration_ms, 4000u);
  }
  // %05d pads the number with zeros to five digits, so 7 becomes 00007.
  EXPECT_EQ(info.segments.front().url, "http://h/live/seg_00007.m4s");
  EXPECT_EQ(info.segments.back().url, "http://h/live/seg_00011.m4s");
}

TEST(Mpd, TemplateWithTimeline) {
  const auto info = parse_mpd(R"(<MPD><SegmentTemplate timescale="90000" media="v/$Time$-$Number$.m4s" startNumber="3">
      <SegmentTimeline><S t="0" d="90000" r="2"/><S d="45000"/></SegmentTimeline></SegmentTemplate></MPD>)",
                              base);
  // r="2" means two repeats after the first, so three segments start at 0, 90000 and 180000. The
  // second S has no t and goes on at 270000. Its 45000 units at 90000 per second are 500 ms.
  // Numbers run on from startNumber across both entries.
  const std::vector<DashSegmentRef> want = {
      {"http://h/live/v/0-3.m4s", 3, 1000},
      {"http://h/live/v/90000-4.m4s", 4, 1000},
      {"http://h/live/v/180000-5.m4s", 5, 1000},
      {"http://h/live/v/270000-6.m4s", 6, 500},
  };
  EXPECT_EQ(info.segments, want);
}

TEST(Mpd, TimelineRules) {
  // A later t jumps the clock; r=-1 gives one segment.
  auto info = parse_mpd(R"(<SegmentTemplate media="$Time$.m4s"><SegmentTimeline>
      <S t="100" d="10" r="-1"/><S t="500" d="10" r="1"/></SegmentTimeline>)",
                        base);
  // After the first entry the clock stands at 110; t="500" replaces that, and the one repeat adds
  // 10 to give 510.
  EXPECT_EQ(urls(info), (std::vector<std::string>{base + "100.m4s", base + "500.m4s", base + "510.m4s"}));
  // An S without d discards the whole timeline; the template duration then gives five.
  info = parse_mpd(R"(<SegmentTemplate media="$Number$.m4s" duration="2" startNumber="1"><SegmentTimeline>
      <S t="0" d="1"/><S t="1"/><S d="1"/></SegmentTimeline>)",
                   base);
  // The entries with a d go too, since times after the broken one would be guesswork; $Number$
  // then counts from 1.
  EXPECT_EQ(urls(info), (std::vector<std::string>{base + "1.m4s", base + "2.m4s", base + "3.m4s", base + "4.m4s",
                                                  base + "5.m4s"}));
  // No timescale is given, so it counts as 1 and a duration of 2 is 2 seconds.
  EXPECT_EQ(info.segments[0].duration_ms, 2000u);
  // Without a template duration that leaves nothing from the template.
  info = parse_mpd(R"(<SegmentTemplate media="$Number$.m4s"><SegmentTimeline><S t="0"/></SegmentTimeline>)", base);
  EXPECT_TRUE(info.segments.empty());
  // Number form leaves $Time$ and unknown identifiers alone.
  info = parse_mpd(R"(<SegmentTemplate media="$RepresentationID$/$Time$/$Number%06d$.m4s" duration="1"/>)", base);
  // There is no Representation to take an id from, so its placeholder stays. The number starts at
  // 1 by default and is padded to six digits.
  EXPECT_EQ(info.segments.front().url, base + "$RepresentationID$/$Time$/000001.m4s");
}

TEST(Mpd, TemplateWithoutMediaFallsToList) {
  const auto info = parse_mpd(R"(<SegmentTemplate duration="1"><SegmentTimeline><S d="1"/></SegmentTimeline>
      </SegmentTemplate><SegmentList><SegmentURL media="a.ts"/></SegmentList>)",
                              base);
  // The template has both a timeline and a duration, but without media there is no name to build,
  // so the list is used.
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "a.ts"});
}

TEST(Mpd, OnlyTheFirstTemplateCounts) {
  const auto info = parse_mpd(R"(<AdaptationSet><SegmentTemplate media="v_$Number$.m4s" duration="1"/></AdaptationSet>
      <AdaptationSet><SegmentTemplate media="a_$Number$.m4s" duration="1"/></AdaptationSet>)",
                              base);
  // Five and not ten: the audio set's template adds nothing, so segments of two tracks are not
  // mixed.
  ASSERT_EQ(info.segments.size(), 5u);
  for (const auto& s : info.segments) EXPECT_NE(s.url.find("/v_"), std::string::npos);
}

TEST(Mpd, SegmentList) {
  auto info = parse_mpd(R"(<SegmentList><SegmentURL media="a.ts"/><SegmentURL/><SegmentURL media="b.ts"/></SegmentList>)",
                        base);
  // The SegmentURL without media is skipped and uses up no number, so b.ts is 1. Numbers start at
  // 0, and without a duration each entry gets 5000 ms.
  const std::vector<DashSegmentRef> want = {{base + "a.ts", 0, 5000}, {base + "b.ts", 1, 5000}};
  EXPECT_EQ(info.segments, want);
  info = parse_mpd(R"(<SegmentList timescale="10" duration="25"><SegmentURL media="a.ts"/></SegmentList>)", base);
  // 25 units at 10 per second are 2.5 seconds.
  EXPECT_EQ(info.segments.front().duration_ms, 2500u);
  // Elements closed by end tags: nothing from the list; the BaseURL form is tried.
  info = parse_mpd(R"(<BaseURL>x.ts</BaseURL><SegmentList><SegmentURL media="a.ts"></SegmentURL></SegmentList>)", base);
  EXPECT_EQ(info.segments, (std::vector<DashSegmentRef>{{base + "x.ts", 0, 5000}}));
}

TEST(Mpd, BaseUrlForm) {
  auto info = parse_mpd("<MPD><BaseURL>\n   seg.ts  \n</BaseURL></MPD>", base);
  // Line breaks and spaces around the name are trimmed; otherwise they would end up in the URL.
  EXPECT_EQ(info.segments, (std::vector<DashSegmentRef>{{"http://h/live/seg.ts", 0, 5000}}));
  info = parse_mpd("<MPD><BaseURL>   </BaseURL></MPD>", base);
  // Only blanks means no name, so no segment is made that would point at the directory itself.
  EXPECT_TRUE(info.segments.empty());
  info = parse_mpd("<MPD><BaseURL>s&amp;1.ts</BaseURL></MPD>", base);
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "s&1.ts"});
  // The marker is "<BaseURL>" itself: with attributes or a prefix it is not found.
  EXPECT_TRUE(parse_mpd("<MPD><BaseURL serviceLocation=\"a\">s.ts</BaseURL></MPD>", base).segments.empty());
  EXPECT_TRUE(parse_mpd("<MPD><dash:BaseURL>s.ts</dash:BaseURL></MPD>", base).segments.empty());
  EXPECT_TRUE(parse_mpd("", base).segments.empty());
}

// The reader searches the text for plain markers: elements with a namespace prefix and
// single-quoted attributes are not read, a marker inside a comment is.
TEST(Mpd, MarkersAreSearchedAsPlainText) {
  auto info = parse_mpd(R"(<mpd:MPD xmlns:mpd="urn:mpeg:dash:schema:mpd:2011" type="dynamic">
        <mpd:SegmentTemplate media="s_$Number$.m4s" duration="2" startNumber="10" />
      </mpd:MPD>)",
                        base);
  // The type marker is found wherever it stands in the text, so the prefixed root element does not
  // matter here, while the prefixed template is missed.
  EXPECT_TRUE(info.is_dynamic);
  EXPECT_TRUE(info.segments.empty()) << "a prefixed element was read";
  info = parse_mpd(R"(<MPD><SegmentTemplate media='s_$Number$.m4s' duration='2'/></MPD>)", base);
  EXPECT_TRUE(info.segments.empty()) << "a single-quoted attribute was read";
  info = parse_mpd(R"(<MPD><SegmentTemplate media="s_$Number$.m4s" duration='2'/></MPD>)", base);
  EXPECT_TRUE(info.segments.empty()) << "the duration form without a readable duration";
  info = parse_mpd(R"(<!-- <SegmentTemplate media="old_$Number$.m4s" duration="1"/> -->)", base);
  ASSERT_EQ(info.segments.size(), 5u);
  // No startNumber is given, so counting starts at 1.
  EXPECT_EQ(info.segments[0].url, base + "old_1.m4s");
  // Entities in values are decoded.
  info = parse_mpd(R"(<SegmentTemplate media="s_$Number$.m4s?a=1&amp;b=2" duration="2" startNumber="10"/>)", base);
  ASSERT_EQ(info.segments.size(), 5u);
  EXPECT_EQ(info.segments[0].url, base + "s_10.m4s?a=1&b=2");
}

// ffmpeg's packager writes its default file names with the representation's id.
TEST(Mpd, RepresentationIdOfAnFfmpegManifest) {
  const auto info = parse_mpd(R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
	xmlns="urn:mpeg:dash:schema:mpd:2011"
	profiles="urn:mpeg:dash:profile:isoff-live:2011"
	type="dynamic"
	minBufferTime="PT2.0S">
	<Period id="0" start="PT0.0S">
		<AdaptationSet id="0" contentType="video" startWithSAP="1" segmentAlignment="true">
			<Representation id="0" mimeType="video/mp4" codecs="avc1.64000d" bandwidth="400000" width="320" height="240">
				<SegmentTemplate timescale="12800" initialization="init-stream$RepresentationID$.m4s" media="chunk-stream$RepresentationID$-$Number%05d$.m4s" startNumber="3">
					<SegmentTimeline>
						<S t="25600" d="12800" r="1" />
					</SegmentTimeline>
				</SegmentTemplate>
			</Representation>
		</AdaptationSet>
	</Period>
</MPD>)",
                              base);
  EXPECT_TRUE(info.is_dynamic);
  EXPECT_EQ(info.min_buffer_time, 2.0);
  // The id "0" is filled in before the number, and r="1" gives two segments, 3 and 4.
  EXPECT_EQ(urls(info), (std::vector<std::string>{base + "chunk-stream0-00003.m4s", base + "chunk-stream0-00004.m4s"}));
}

TEST(Mpd, DurationConversion) {
  struct Case {
    const char* tpl;
    std::uint32_t ms;
  };
  // A result too large for 32 bits is held at 4294967295, which also covers a positive duration
  // over a timescale of 0. Zero over zero gives 0. 3 units at 2 per second are 1500 ms, and the
  // unreadable -1 counts as 1, so 7 is 7000 ms.
  const Case cases[] = {
      {R"(<SegmentTemplate media="$Number$" duration="1" timescale="0"/>)", 4294967295u},
      {R"(<SegmentTemplate media="$Number$" duration="0" timescale="0"/>)", 0u},
      {R"(<SegmentTemplate media="$Number$" duration="3" timescale="2"/>)", 1500u},
      {R"(<SegmentTemplate media="$Number$" duration="18446744073709551615"/>)", 4294967295u},
      {R"(<SegmentTemplate media="$Number$" duration="7" timescale="-1"/>)", 7000u},  // unreadable: 1
  };
  for (const auto& c : cases) {
    const auto info = parse_mpd(c.tpl, base);
    ASSERT_EQ(info.segments.size(), 5u) << c.tpl;
    EXPECT_EQ(info.segments[0].duration_ms, c.ms) << c.tpl;
  }
}

TEST(Mpd, ReferenceCapKeepsNewest) {
  // A repeat count that would list an absurd number of segments.
  auto info = parse_mpd(R"(<SegmentTemplate media="$Number$.m4s" startNumber="1"><SegmentTimeline>
      <S t="0" d="10" r="9223372036854775806"/><S d="20"/></SegmentTimeline>)",
                        base);
  ASSERT_EQ(info.segments.size(), max_mpd_references);
  // The first S stands for 9223372036854775807 segments, its repeat count plus one, and the second
  // adds one more. What exceeds the cap is counted as dropped.
  EXPECT_EQ(info.dropped_references, 9223372036854775807ull + 1 - max_mpd_references);
  EXPECT_EQ(info.segments.back().duration_ms, 20000u);
  // Numbering starts at 1, so the last number equals the total: dropped references still use up
  // their numbers.
  EXPECT_EQ(info.segments.back().number, 9223372036854775807ull + 1);
  EXPECT_EQ(info.segments[info.segments.size() - 2].number + 1, info.segments.back().number);

  std::string list = "<SegmentList>";
  for (int i = 0; i < 1500; ++i) list += "<SegmentURL media=\"s" + std::to_string(i) + ".ts\"/>";
  list += "</SegmentList>";
  info = parse_mpd(list, base);
  ASSERT_EQ(info.segments.size(), max_mpd_references);
  // Of 1500 entries the newest 1000 stay, so the first kept one is s500 with number 500, its
  // position before the cut.
  EXPECT_EQ(info.dropped_references, 500u);
  EXPECT_EQ(info.segments.front().url, base + "s500.ts");
  EXPECT_EQ(info.segments.front().number, 500u);
}

// Repeat counts at the top of their range: only the newest references are built, the
// counts saturate instead of wrapping, and nothing grows with the counts.
TEST(Mpd, HugeRepeatCountsStayBounded) {
  // The top of the signed 64-bit range; one entry with this repeat count stands for 2^63 segments.
  const std::string r = "9223372036854775807";
  auto info = parse_mpd(R"(<SegmentTemplate media="$Number$-$Time$.m4s" startNumber="1"><SegmentTimeline>)"
                        R"(<S t="0" d="10" r=")" + r + R"("/><S d="20" r=")" + r + R"("/><S d="30" r=")" + r +
                            R"("/></SegmentTimeline>)",
                        base);
  ASSERT_EQ(info.segments.size(), max_mpd_references);
  // Three entries of 2^63 exceed 64 bits even after the kept ones are taken off, so the count
  // stops at its maximum.
  EXPECT_EQ(info.dropped_references, std::numeric_limits<std::uint64_t>::max());
  // All kept references come from the last entry, consecutively numbered.
  for (std::size_t i = 0; i < info.segments.size(); ++i) {
    EXPECT_EQ(info.segments[i].duration_ms, 30000u) << i;
    if (i > 0) {
      // Not compared with + 1, because numbers this high saturate and neighbours may then be
      // equal.
      EXPECT_GE(info.segments[i].number, info.segments[i - 1].number);
    }
  }
  // A huge count before a small one: the small one's references are all kept.
  info = parse_mpd(R"(<SegmentTemplate media="$Number$.m4s" startNumber="5"><SegmentTimeline>)"
                   R"(<S t="0" d="10" r=")" + r + R"("/><S d="20" r="2"/></SegmentTimeline>)",
                   base);
  ASSERT_EQ(info.segments.size(), max_mpd_references);
  EXPECT_EQ(info.segments.back().duration_ms, 20000u);
  // The last S gives three references at the end of the list, so the fourth from the end is the
  // newest one of the huge entry, with its 10 seconds.
  EXPECT_EQ(info.segments[max_mpd_references - 4].duration_ms, 10000u);
  // The first entry has 2^63 references, and the places left after the other three go to it; the
  // rest is dropped.
  EXPECT_EQ(info.dropped_references, 9223372036854775808ull - (max_mpd_references - 3));
}

// The media template is read in one pass per reference; an absurdly long one is unreadable.
TEST(Mpd, MediaTemplatesAreBounded) {
  // Each round adds 9 bytes and the loop stops 20 short of the bound, so the template ends just
  // under it.
  std::string tpl;
  while (tpl.size() < max_media_template_bytes - 20) tpl += "$Number$/";
  auto info = parse_mpd("<SegmentTemplate media=\"" + tpl + "\" duration=\"1\"/>", base);
  ASSERT_EQ(info.segments.size(), 5u);
  EXPECT_EQ(info.segments[0].url.substr(base.size(), 4), "1/1/");
  // No dollar sign left means that each $Number$ was replaced, not just the first few.
  EXPECT_EQ(info.segments[0].url.find('$'), std::string::npos);

  std::string huge(800'000, 'a');
  huge += "$Number$.m4s";
  info = parse_mpd("<SegmentTemplate media=\"" + huge + "\" duration=\"1\"/><SegmentList><SegmentURL media=\"x.ts\"/></SegmentList>",
                   base);
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "x.ts"}) << "an 800 KB template was used";
}

// The bound holds for the template with the representation's id filled in: an 11 KB
// manifest with a 3000-byte id used 450 times made a thousand 1.35 MB URLs (1.6 GB).
TEST(Mpd, MediaTemplatesAreBoundedOnceTheRepresentationIdIsIn) {
  // The media value is `uses` placeholders and then $Number$, so it grows to id_bytes * uses + 8
  // bytes once the id is in. The BaseURL is read only if the template is refused, so the result
  // shows which way the reader went. r="999" gives 1000 segments, just what the cap allows.
  const auto manifest = [](std::size_t id_bytes, std::size_t uses) {
    std::string media;
    for (std::size_t i = 0; i < uses; ++i) media += "$RepresentationID$";
    return "<MPD type=\"dynamic\"><Representation id=\"" + std::string(id_bytes, 'x') +
           "\" bandwidth=\"1\"><SegmentTemplate media=\"" + media +
           "$Number$\" timescale=\"1\"><SegmentTimeline><S t=\"0\" d=\"5\" r=\"999\"/></SegmentTimeline>"
           "</SegmentTemplate></Representation><BaseURL>fallback.ts</BaseURL></MPD>";
  };
  auto info = parse_mpd(manifest(3000, 450), base);
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "fallback.ts"}) << "the filled-in template was used";

  // Right at the bound the template is still read.
  const std::size_t uses = 4;
  // The 8 is the length of $Number$, which counts towards the bound before it is replaced.
  // Rounding down leaves at most 3 bytes spare.
  const std::size_t id_bytes = (max_media_template_bytes - 8) / uses;
  info = parse_mpd(manifest(id_bytes, uses), base);
  ASSERT_EQ(info.segments.size(), 1000u);
  // In the first URL $Number$ has become the single digit 1, hence the + 1.
  EXPECT_EQ(info.segments.front().url.size(), base.size() + uses * id_bytes + 1);
  // One more byte in the id adds 4 to the filled-in template, more than the 3 that can be spare,
  // so it is refused.
  info = parse_mpd(manifest(id_bytes + 1, uses), base);
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "fallback.ts"});
}

TEST(Mpd, ResolveDashUrl) {
  struct Case {
    const char* ref;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://cdn/x.m4s", "http://h/live/", "https://cdn/x.m4s"},
      {"http://cdn/x.m4s", "http://h/live/", "http://cdn/x.m4s"},
      {"seg1.m4s", "http://h/live/", "http://h/live/seg1.m4s"},
      {"../x.m4s", "http://h/live/", "http://h/live/../x.m4s"},
      {"HTTP://cdn/x.m4s", "http://h/live/", "http://h/live/HTTP://cdn/x.m4s"},
      {"/abs/x.m4s", "http://u:p@h:8080/live/", "http://u:p@h:8080/abs/x.m4s"},
      {"/abs/x.m4s", "not a url", "not a url/abs/x.m4s"},
      {"", "http://h/live/", "http://h/live/"},
      {"http:/", "http://h/", "http://h/http:/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_dash_url(c.ref, c.base), c.want) << c.ref;
  EXPECT_EQ(mpd_base_url("http://h/live/manifest.mpd?x=1"), "http://h/live/");
  // With no URL to cut, the text comes back as it was.
  EXPECT_EQ(mpd_base_url("nourl"), "nourl");
}

TEST(Mpd, SegmentNames) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The name is the channel, a slash and the last part of the path. The query has to go first:
  // with "?x=/y/z" still there, the last slash would give "z". A path ending in a slash leaves the
  // file part empty.
  const Case cases[] = {
      {"http://h/live/seg_12.m4s?tok=1", "news/seg_12.m4s"},
      {"http://h/a/b/c.m4s?x=1", "news/c.m4s"},
      {"http://h/a/b/c.m4s?x=/y/z", "news/c.m4s"},
      {"http://h/a/", "news/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dash_segment_name("news", c.url), c.want) << c.url;
}

TEST(Mpd, RefreshInterval) {
  using std::chrono::milliseconds;
  struct Case {
    bool dynamic;
    double buffer;
    milliseconds want;
  };
  // A static manifest gets 5 seconds whatever its buffer says. A dynamic one uses its buffer time,
  // held between 1 and 60 seconds: 2.5 gives 2500 ms and 3600 gives 60000 ms. Infinity and NaN
  // cannot be turned into a wait, so they give 2 seconds.
  const Case cases[] = {
      {false, 30.0, milliseconds(5000)},
      {true, 0.5, milliseconds(1000)},
      {true, 4.0, milliseconds(4000)},
      {true, 2.5, milliseconds(2500)},
      {true, 3600.0, milliseconds(60000)},
      {true, -3.0, milliseconds(1000)},
      {true, std::numeric_limits<double>::infinity(), milliseconds(2000)},
      {true, std::numeric_limits<double>::quiet_NaN(), milliseconds(2000)},
  };
  for (const auto& c : cases) {
    MpdInfo info;
    info.is_dynamic = c.dynamic;
    info.min_buffer_time = c.buffer;
    EXPECT_EQ(dash_refresh_interval(info), c.want) << c.buffer;
  }
  // Through the reader: an infinite minBufferTime is read, and bounded here.
  EXPECT_EQ(dash_refresh_interval(parse_mpd(R"(<MPD type="dynamic" minBufferTime="PTinfS">)", base)),
            milliseconds(2000));
}

TEST(Mpd, MutatedManifestsNeverBreakTheReader) {
  // The seed holds a template with a timeline, a list and a BaseURL, so when edits break one form
  // the reader goes on to the next.
  const std::string seed = R"(<?xml version="1.0"?><MPD type="dynamic" minBufferTime="PT2S"><Period>
    <AdaptationSet><SegmentTemplate timescale="1000" media="s_$Number$_$Time$.m4s" startNumber="1">
    <SegmentTimeline><S t="0" d="2000" r="3"/><S d="1000"/></SegmentTimeline></SegmentTemplate>
    <SegmentList><SegmentURL media="x.ts"/></SegmentList><BaseURL>b/</BaseURL></AdaptationSet></Period></MPD>)";
  // Markup signs, template signs and digits, so that edits hit what the reader looks for and not
  // just plain names.
  const std::string alphabet = "<>/=\"' &;![]-?$rStdx0123456789";
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    // Edits may use up the text, and a remainder by size 0 is undefined, so the loop stops once it
    // is empty.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const auto pos = rng() % text.size();
      switch (rng() % 3) {
        // erase() stops at the end of the string, so a count running past it is fine.
        case 0: text.erase(pos, 1 + rng() % 5); break;
        case 1: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: text[pos] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    const auto info = parse_mpd(text, base);
    // A damaged repeat count can turn into a huge one, and the cap has to hold for it as well.
    EXPECT_LE(info.segments.size(), max_mpd_references);
    for (const auto& s : info.segments) EXPECT_FALSE(s.url.empty());
  }
}

}  // namespace
}  // namespace pelorin::ingest
