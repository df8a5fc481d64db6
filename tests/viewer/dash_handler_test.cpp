#include <regex>

#include "delivery_env.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::viewer::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class DashHandlers : public DeliveryEnv {};

TEST_F(DashHandlers, ManifestListsTheWindowInOneRepresentation) {
  auto h = running_channel("news");
  h->stream_stats_tx.send_modify([](channel::StreamStats& s) { s.bitrate_kbps = 1500.0; });
  put(h, "news/chunk_5.m4s", 5, 4000);
  put(h, "news/chunk_7.m4s", 7, 5000, true, runtime::parse_rfc3339("2025-03-01T12:00:05.250+00:00"));
  put(h, "news/chunk_6.m4s", 6, 6006, true, runtime::parse_rfc3339("2025-03-01T12:00:00+00:00"));
  put(h, "other/chunk_8.ts", 8, 4000);
  put(h, "news/chunk_9.m4s", 9, 9000, false);  // no key frame: never listed

  auto out = call(dash_manifest_handler, "news", kTokenQuery + std::string("&filter.tracks=v1"));
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(headers_of(*out), (Headers{{"content-type", "application/dash+xml"},
                                       {"cache-control", "no-store, no-cache, must-revalidate, private"},
                                       {"connection", "keep-alive"},
                                       {"keep-alive", "timeout=10, max=30"},
                                       {"access-control-allow-origin", "*"}}));
  std::string body(body_of(*out));
  // The publish time is the clock's; everything else is fixed by the cache.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("publishTime=\"([^\"]+)\"")));
  EXPECT_TRUE(runtime::parse_rfc3339(m[1].str()).has_value());
  body = std::regex_replace(body, std::regex("publishTime=\"[^\"]+\""), "publishTime=\"P\"");
  // Segments the pipeline has not placed end at the clock, one after the other.
  ASSERT_TRUE(std::regex_search(body, m, std::regex("availabilityStartTime=\"([^\"]+)\"")));
  EXPECT_TRUE(runtime::parse_rfc3339(m[1].str()).has_value());
  body = std::regex_replace(body, std::regex("availabilityStartTime=\"[^\"]+\""), "availabilityStartTime=\"A\"");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
      "     xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "     xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\"\n"
      "     profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"\n"
      "     type=\"dynamic\"\n"
      "     availabilityStartTime=\"A\"\n"
      "     minBufferTime=\"PT6.0S\"\n"
      "     minimumUpdatePeriod=\"PT6.0S\"\n"
      "     publishTime=\"P\"\n"
      "     >\n"
      "  <Period id=\"0\" start=\"PT0S\">\n"
      "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n"
      "      <Representation id=\"0\" bandwidth=\"1500000\" mimeType=\"video/mp2t\">\n"
      "        <SegmentList timescale=\"1000\" startNumber=\"7\">\n"
      "          <SegmentTimeline>\n"
      "            <S t=\"0\" d=\"6006\"/>\n"
      "            <S t=\"6006\" d=\"5000\"/>\n"
      "            <S t=\"11006\" d=\"4000\"/>\n"
      "          </SegmentTimeline>\n"
      "          <SegmentURL media=\"chunk_6.m4s?token=system-token-0123456789\"/>\n"
      "          <SegmentURL media=\"chunk_7.m4s?token=system-token-0123456789\"/>\n"
      "          <SegmentURL media=\"other/chunk_8.ts?token=system-token-0123456789\"/>\n"
      "        </SegmentList>\n"
      "      </Representation>\n"
      "    </AdaptationSet>\n"
      "  </Period>\n"
      "</MPD>\n";
  EXPECT_EQ(body, expected);

  auto s = only_session();
  EXPECT_EQ(s.playlists_downloaded, 1u);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, body_of(*out).size());
  EXPECT_EQ(stats_messages().size(), 1u);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'news'", 1), 1);
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
}

TEST_F(DashHandlers, ManifestTokenCannotAddElements) {
  auto h = running_channel("news");
  put(h, "news/chunk_1.m4s", 1, 2000);
  api.on("POST", "/validate", token_reply("a\"/><X y=\"&", true, 3));
  auto out = call(dash_manifest_handler, "news", "token=a%22%2F%3E%3CX%20y%3D%22%26");
  ASSERT_TRUE(out) << message_of(out);
  std::string body(body_of(*out));
  EXPECT_NE(body.find("<SegmentURL media=\"chunk_1.m4s?token=a%22%2F%3E%3CX%20y%3D%22%26\"/>\n"), std::string::npos)
      << body;
  EXPECT_EQ(body.find("<X"), std::string::npos);
}

TEST_F(DashHandlers, SegmentIsSentAsCached) {
  auto h = running_channel("news");
  put(h, "news/chunk_7.m4s", 7, 2000);
  put(h, "news/chunk_8.mp4", 8, 2000);
  const auto& seg = ffmpeg_segment();
  std::uint64_t total = 0;
  for (const char* tail : {"news/chunk_7.m4s", "news/chunk_8.mp4"}) {
    auto out = call(dash_segment_handler, tail, kTokenQuery + std::string("&filter.tracks=a1"));
    ASSERT_TRUE(out) << tail << ": " << message_of(out);
    EXPECT_EQ(out->status, 200u);
    EXPECT_EQ(headers_of(*out), (Headers{{"content-type", "video/mp4"},
                                         {"connection", "keep-alive"},
                                         {"keep-alive", "timeout=10, max=20"},
                                         {"access-control-allow-origin", "*"}}));
    EXPECT_EQ(body_of(*out), seg.view());  // no track filtering here
    EXPECT_EQ(std::get<http::SharedBody>(out->body).data(), seg.view().data());
    total += seg.size();
  }
  auto s = only_session();
  EXPECT_EQ(s.segments_downloaded, 2u);
  EXPECT_EQ(s.bytes_downloaded, total);
  EXPECT_EQ(s.last_segment, "news/chunk_8.mp4");
  EXPECT_EQ(total_outgoing(), total);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, total);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'news'", 2), 2);
  EXPECT_EQ(wait_count("client_responses", "response_code = 200", 4), 4);

  auto missing = call(dash_segment_handler, "news/chunk_1.m4s", kTokenQuery);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(wait_count("client_responses", "response_code = 404 AND session_id = ?1", 1, {s.session_id}), 1);
}

}  // namespace
}  // namespace pelorin::viewer::test
