/*
 * Calls the two fMP4 viewer handlers through the delivery test environment and checks the reply
 * together with what it leaves behind. A test fills the cache of channel ch1, sends a request with
 * a token, then compares status, headers and body with exact values. After that it reads the
 * session, the channel's traffic figure and the rows in client_requests and client_responses. The
 * cache holds .ts segments only, so a name ending in .fmp4 is mapped back to its .ts entry before
 * it is served.
 */
#include "delivery_env.hpp"
#include "runtime/time_text.hpp"
#include "viewer/fmp4_output.hpp"

namespace pelorin::viewer::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Fmp4Handlers : public DeliveryEnv {
 protected:
  // Segments 40 to 43 have key frames, but the playlist shows just the last three of them. s40 is
  // still needed: it falls outside the window and yet its 8000 ms gives the target duration of 8.
  std::shared_ptr<channel::StreamHandle> example_channel() {
    auto h = running_channel("ch1");
    put(h, "ch1/s40.ts", 40, 8000);
    put(h, "ch1/s41.ts", 41, 6000, true, runtime::parse_rfc3339("2024-05-01T10:00:00+00:00"));
    put(h, "ch1/s42.ts", 42, 6006);
    put(h, "ch1/s43.ts", 43, 5994);
    put(h, "ch1/s44.ts", 44, 1000, false);  // no key frame: never listed
    return h;
  }
};

TEST_F(Fmp4Handlers, PlaylistListsFmp4Names) {
  auto h = example_channel();
  auto out = call(fmp4_stream_handler, "ch1", kTokenQuery + std::string("&filter.tracks=v1"));
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(headers_of(*out), (Headers{{"content-type", "application/vnd.apple.mpegurl"},
                                       {"cache-control", "no-store, no-cache, must-revalidate, private"},
                                       {"connection", "keep-alive"},
                                       {"keep-alive", "timeout=10, max=30"}}));
  // The media sequence is 41, the order of the first listed segment, and the date line comes from
  // the time stored with s41. s44 has the highest order but no key frame, so it neither appears
  // nor pushes s41 out of the window.
  const std::string expected =
      "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:41\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00+00:00\n"
      "#EXTINF:6.000,\ns41.fmp4?token=system-token-0123456789\n"
      "#EXTINF:6.006,\ns42.fmp4?token=system-token-0123456789\n"
      "#EXTINF:5.994,\ns43.fmp4?token=system-token-0123456789\n";
  EXPECT_EQ(body_of(*out), expected);  // the track filter has no effect here
  auto s = only_session();
  EXPECT_EQ(s.playlists_downloaded, 1u);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, expected.size());
  EXPECT_EQ(stats_messages().size(), 1u);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'ch1'", 1), 1);
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
}

TEST_F(Fmp4Handlers, SegmentIsTheCachedTsInsideTheBoxHeader) {
  auto h = example_channel();
  auto out = call(fmp4_segment_handler, "ch1/s42.fmp4", kTokenQuery);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(headers_of(*out),
            (Headers{{"content-type", "video/mp4"}, {"connection", "keep-alive"}, {"keep-alive", "timeout=10, max=20"}}));
  const auto& ts = ffmpeg_segment();
  // A box length counts its own 8 header bytes, so this is the segment size plus 8. The moov box
  // before it takes 0x24 = 36 bytes, which gives a prefix of 36 + 8 = 44 bytes.
  const std::uint32_t mdat = static_cast<std::uint32_t>(ts.size()) + 8;
  const std::vector<std::uint8_t> head = {0,   0,   0,   0x24, 'm', 'o', 'o', 'v', 0, 0, 0,    0x1C, 'm', 'v', 'h',
                                          'd', 0,   0,   0,    0,   0,   0,   0,   0, 0, 0,    0,    0,   0,   0,
                                          3,   0xE8, 0,  0,    0,   0,   static_cast<std::uint8_t>(mdat >> 24),
                                          static_cast<std::uint8_t>(mdat >> 16), static_cast<std::uint8_t>(mdat >> 8),
                                          static_cast<std::uint8_t>(mdat), 'm', 'd', 'a', 't'};
  auto body = body_of(*out);
  ASSERT_EQ(body.size(), 44 + ts.size());
  EXPECT_EQ(std::string(body.substr(0, 44)), std::string(head.begin(), head.end()));
  // The transport stream follows unchanged; nothing in it is repackaged.
  EXPECT_EQ(body.substr(44), ts.view());

  auto s = only_session();
  EXPECT_EQ(s.bytes_downloaded, 44 + ts.size());
  EXPECT_EQ(s.segments_downloaded, 1u);
  // The session keeps the name the viewer asked for, not the .ts cache key.
  EXPECT_EQ(s.last_segment, "ch1/s42.fmp4");
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, 44 + ts.size());
  EXPECT_EQ(total_outgoing(), 0u);  // this variant does not add to the server totals
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
}

TEST_F(Fmp4Handlers, SegmentRefusals) {
  example_channel();
  // Not cached: not found, and no 404 row (only the session check's 200).
  auto missing = call(fmp4_segment_handler, "ch1/s99.fmp4", kTokenQuery);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // The session is created before the cache lookup fails, so a miss still leaves one session and
  // one request row.
  const auto id = only_session().session_id;
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'ch1'", 1), 1);
  EXPECT_EQ(wait_count("client_responses", "session_id = ?1", 1, {id}), 1);
  EXPECT_EQ(rows("SELECT response_code FROM client_responses")[0]["response_code"], "200");
}

}  // namespace
}  // namespace pelorin::viewer::test
