#include "ingest/mpd.hpp"

#include <random>

#include <gtest/gtest.h>

namespace pelorin::ingest {
namespace {

const std::string base = "http://h/live/";

std::vector<std::string> urls(const MpdInfo& info) {
  std::vector<std::string> out;
  for (const auto& s : info.segments) out.push_back(s.url);
  return out;
}

TEST(Mpd, CanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<a b='1' c = \"2\"/>", "<a b=\"1\" c=\"2\" />"},
      {"<mpd:SegmentTemplate media=\"x\"></mpd:SegmentTemplate>", "<SegmentTemplate media=\"x\"></SegmentTemplate>"},
      {"<!-- <SegmentTemplate media=\"x\"> -->text", "text"},
      {"<?xml version=\"1.0\"?><MPD/>", "<MPD />"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><r>t</r>", "<r>t</r>"},
      {"<B><![CDATA[a<b&c]]></B>", "<B>a&lt;b&amp;c</B>"},
      {"<a v='say \"hi\"'/>", "<a v=\"say &quot;hi&quot;\" />"},
      {"<a v=\"x>y\">", "<a v=\"x&gt;y\">"},
      {"<a flag v=1>", "<a v=\"1\">"},
      {"1 < 2 <3", "1 &lt; 2 &lt;3"},
      {"<a b=\"unterminated", ""},
      {"<!-- never closed", ""},
      {"<S\n\tt=\"0\"\n d=\"1\" />", "<S t=\"0\" d=\"1\" />"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize_xml(c.in), c.out) << c.in;
}

TEST(Mpd, Entities) {
  EXPECT_EQ(decode_xml_entities("a&amp;b&lt;&gt;&quot;&apos;"), "a&b<>\"'");
  EXPECT_EQ(decode_xml_entities("&#65;&#x42;&#x1F600;"), "AB\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_xml_entities("&nbsp; & &#xD800; &#;"), "&nbsp; & &#xD800; &#;");
}

TEST(Mpd, Attributes) {
  struct Case {
    const char* element;
    const char* name;
    std::optional<std::string> want;
  };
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
  const Case cases[] = {
      {"PT2S", 2.0},        {"PT1.5S", 1.5},  {"PT1H2M3S", 3723.0}, {"PT0S", 0.0},  {"PT", 0.0},
      {"PTS", std::nullopt}, {"P1DT1S", std::nullopt}, {"", std::nullopt}, {"P", std::nullopt},
      {"PT1M30", 60.0},     {"PTxS", std::nullopt},   {"pt2s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = std::string("<MPD minBufferTime=\"") + c.value + "\">";
    EXPECT_EQ(parse_iso8601_duration(text, "minBufferTime"), c.want) << c.value;
  }
  EXPECT_EQ(parse_iso8601_duration("<MPD>", "minBufferTime"), std::nullopt);
}

TEST(Mpd, DynamicFlagAndBufferTime) {
  auto info = parse_mpd(R"(<MPD type="dynamic" minBufferTime="PT6S"></MPD>)", base);
  EXPECT_TRUE(info.is_dynamic);
  EXPECT_EQ(info.min_buffer_time, 6.0);
  info = parse_mpd(R"(<MPD type="static"></MPD>)", base);
  EXPECT_FALSE(info.is_dynamic);
  EXPECT_EQ(info.min_buffer_time, 2.0);
  info = parse_mpd(R"(<MPD type='dynamic'><!-- type="static" --></MPD>)", base);
  EXPECT_TRUE(info.is_dynamic);
}

TEST(Mpd, TemplateWithFixedDuration) {
  const auto info = parse_mpd(R"(<MPD><Period><AdaptationSet>
      <SegmentTemplate media="seg_$Number%05d$.m4s" initialization="init.mp4" startNumber="7" duration="4000" timescale="1000"/>
      </AdaptationSet></Period></MPD>)",
                              base);
  ASSERT_EQ(info.segments.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(info.segments[i].number, 7 + i);
    EXPECT_EQ(info.segments[i].duration_ms, 4000u);
  }
  EXPECT_EQ(info.segments.front().url, "http://h/live/seg_00007.m4s");
  EXPECT_EQ(info.segments.back().url, "http://h/live/seg_00011.m4s");
}

TEST(Mpd, TemplateWithTimeline) {
  const auto info = parse_mpd(R"(<MPD><SegmentTemplate timescale="90000" media="v/$Time$-$Number$.m4s" startNumber="3">
      <SegmentTimeline><S t="0" d="90000" r="2"/><S d="45000"/></SegmentTimeline></SegmentTemplate></MPD>)",
                              base);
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
  EXPECT_EQ(urls(info), (std::vector<std::string>{base + "100.m4s", base + "500.m4s", base + "510.m4s"}));
  // An S without d discards the whole timeline; the template duration then gives five.
  info = parse_mpd(R"(<SegmentTemplate media="$Number$.m4s" duration="2" startNumber="1"><SegmentTimeline>
      <S t="0" d="1"/><S t="1"/><S d="1"/></SegmentTimeline>)",
                   base);
  EXPECT_EQ(urls(info), (std::vector<std::string>{base + "1.m4s", base + "2.m4s", base + "3.m4s", base + "4.m4s",
                                                  base + "5.m4s"}));
  EXPECT_EQ(info.segments[0].duration_ms, 2000u);
  // Without a template duration that leaves nothing from the template.
  info = parse_mpd(R"(<SegmentTemplate media="$Number$.m4s"><SegmentTimeline><S t="0"/></SegmentTimeline>)", base);
  EXPECT_TRUE(info.segments.empty());
  // Number form leaves $Time$ and unknown identifiers alone.
  info = parse_mpd(R"(<SegmentTemplate media="$RepresentationID$/$Time$/$Number%06d$.m4s" duration="1"/>)", base);
  EXPECT_EQ(info.segments.front().url, base + "$RepresentationID$/$Time$/000001.m4s");
}

TEST(Mpd, TemplateWithoutMediaFallsToList) {
  const auto info = parse_mpd(R"(<SegmentTemplate duration="1"><SegmentTimeline><S d="1"/></SegmentTimeline>
      </SegmentTemplate><SegmentList><SegmentURL media="a.ts"/></SegmentList>)",
                              base);
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "a.ts"});
}

TEST(Mpd, OnlyTheFirstTemplateCounts) {
  const auto info = parse_mpd(R"(<AdaptationSet><SegmentTemplate media="v_$Number$.m4s" duration="1"/></AdaptationSet>
      <AdaptationSet><SegmentTemplate media="a_$Number$.m4s" duration="1"/></AdaptationSet>)",
                              base);
  ASSERT_EQ(info.segments.size(), 5u);
  for (const auto& s : info.segments) EXPECT_NE(s.url.find("/v_"), std::string::npos);
}

TEST(Mpd, SegmentList) {
  auto info = parse_mpd(R"(<SegmentList><SegmentURL media="a.ts"/><SegmentURL/><SegmentURL media="b.ts"/></SegmentList>)",
                        base);
  const std::vector<DashSegmentRef> want = {{base + "a.ts", 0, 5000}, {base + "b.ts", 1, 5000}};
  EXPECT_EQ(info.segments, want);
  info = parse_mpd(R"(<SegmentList timescale="10" duration="25"><SegmentURL media="a.ts"/></SegmentList>)", base);
  EXPECT_EQ(info.segments.front().duration_ms, 2500u);
  // Elements closed by end tags: nothing from the list; the BaseURL form is tried.
  info = parse_mpd(R"(<BaseURL>x.ts</BaseURL><SegmentList><SegmentURL media="a.ts"></SegmentURL></SegmentList>)", base);
  EXPECT_EQ(info.segments, (std::vector<DashSegmentRef>{{base + "x.ts", 0, 5000}}));
}

TEST(Mpd, BaseUrlForm) {
  auto info = parse_mpd("<MPD><BaseURL>\n   seg.ts  \n</BaseURL></MPD>", base);
  EXPECT_EQ(info.segments, (std::vector<DashSegmentRef>{{"http://h/live/seg.ts", 0, 5000}}));
  info = parse_mpd("<MPD><BaseURL>   </BaseURL></MPD>", base);
  EXPECT_TRUE(info.segments.empty());
  info = parse_mpd("<MPD><dash:BaseURL serviceLocation=\"a\"><![CDATA[s&1.ts]]></dash:BaseURL></MPD>", base);
  EXPECT_EQ(urls(info), std::vector<std::string>{base + "s&1.ts"});
  EXPECT_TRUE(parse_mpd("", base).segments.empty());
}

TEST(Mpd, TolerantMarkup) {
  // Prefixed elements, single quotes, entities and comments around the real template.
  const auto info = parse_mpd(R"(<?xml version="1.0"?>
      <!-- <SegmentTemplate media="commented_$Number$.m4s" duration="1"/> -->
      <mpd:MPD xmlns:mpd="urn:mpeg:dash:schema:mpd:2011" type='dynamic'>
        <mpd:SegmentTemplate media='s_$Number$.m4s?a=1&amp;b=2' duration = '2' startNumber='10' />
      </mpd:MPD>)",
                              base);
  EXPECT_TRUE(info.is_dynamic);
  ASSERT_EQ(info.segments.size(), 5u);
  EXPECT_EQ(info.segments[0].url, base + "s_10.m4s?a=1&b=2");
  EXPECT_EQ(info.segments[0].duration_ms, 2000u);
}

TEST(Mpd, DurationConversion) {
  struct Case {
    const char* tpl;
    std::uint32_t ms;
  };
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
  EXPECT_EQ(info.dropped_references, 9223372036854775807ull + 1 - max_mpd_references);
  EXPECT_EQ(info.segments.back().duration_ms, 20000u);
  EXPECT_EQ(info.segments.back().number, 9223372036854775807ull + 1);
  EXPECT_EQ(info.segments[info.segments.size() - 2].number + 1, info.segments.back().number);

  std::string list = "<SegmentList>";
  for (int i = 0; i < 1500; ++i) list += "<SegmentURL media=\"s" + std::to_string(i) + ".ts\"/>";
  list += "</SegmentList>";
  info = parse_mpd(list, base);
  ASSERT_EQ(info.segments.size(), max_mpd_references);
  EXPECT_EQ(info.dropped_references, 500u);
  EXPECT_EQ(info.segments.front().url, base + "s500.ts");
  EXPECT_EQ(info.segments.front().number, 500u);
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
  EXPECT_EQ(mpd_base_url("nourl"), "nourl");
}

TEST(Mpd, SegmentNames) {
  struct Case {
    const char* url;
    const char* want;
  };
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
  const std::string seed = R"(<?xml version="1.0"?><MPD type="dynamic" minBufferTime="PT2S"><Period>
    <AdaptationSet><SegmentTemplate timescale="1000" media="s_$Number$_$Time$.m4s" startNumber="1">
    <SegmentTimeline><S t="0" d="2000" r="3"/><S d="1000"/></SegmentTimeline></SegmentTemplate>
    <SegmentList><SegmentURL media="x.ts"/></SegmentList><BaseURL>b/</BaseURL></AdaptationSet></Period></MPD>)";
  const std::string alphabet = "<>/=\"' &;![]-?$rStdx0123456789";
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const auto pos = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(pos, 1 + rng() % 5); break;
        case 1: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: text[pos] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    const auto info = parse_mpd(text, base);
    EXPECT_LE(info.segments.size(), max_mpd_references);
    for (const auto& s : info.segments) EXPECT_FALSE(s.url.empty());
  }
}

}  // namespace
}  // namespace pelorin::ingest
