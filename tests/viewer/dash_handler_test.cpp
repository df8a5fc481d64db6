/*
 * Puts segments into the caches of running channels and calls the DASH manifest and segment
 * handlers on them. A manifest places the cached segments on the channel's timeline, and a segment
 * can be fetched by its time only once a manifest has announced that time, so the tests ask in
 * that order. Segments can also be fetched by their cached names, with no manifest first. Values
 * that depend on the clock are checked on their own and replaced by letters before a whole
 * document is compared. The session, the traffic figures and the database rows are then checked
 * against what was sent.
 */
#include <regex>

#include "delivery_env.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::viewer::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class DashHandlers : public DeliveryEnv {};

TEST_F(DashHandlers, ManifestListsTheWindowInOneRepresentation) {
  auto h = running_channel("window");
  // Stored in kilobits per second; the manifest states bits per second, so 1500 becomes
  // bandwidth="1500000" below.
  h->stream_stats_tx.send_modify([](channel::StreamStats& s) { s.bitrate_kbps = 1500.0; });
  // Orders arrive as 5, 7, 6, 8, but the expected durations 6006, 5000 and 4000 are those of
  // orders 6, 7 and 8. The list is therefore sorted by order and keeps the newest three, which
  // drops order 5. The differing directory and extension of order 8 do not exclude it, and order 9
  // takes no place in the window.
  put(h, "news/chunk_5.m4s", 5, 4000);
  put(h, "news/chunk_7.m4s", 7, 5000, true, runtime::parse_rfc3339("2025-03-01T12:00:05.250+00:00"));
  put(h, "news/chunk_6.m4s", 6, 6006, true, runtime::parse_rfc3339("2025-03-01T12:00:00+00:00"));
  put(h, "other/chunk_8.ts", 8, 4000);
  put(h, "news/chunk_9.m4s", 9, 9000, false);  // no key frame: never listed

  // The track filter leaves no trace in the expected document: the media address carries the token
  // and nothing else from the query.
  auto out = call(dash_manifest_handler, "window", kTokenQuery + std::string("&filter.tracks=v1"));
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
  // Each channel has a timeline of its own (another test's "news" channel must not
  // shape this one).
  // Segments the pipeline has not placed end at the clock, one after the other; the
  // numbers go on from what earlier manifests of the channel announced.
  ASSERT_TRUE(std::regex_search(body, m, std::regex("startNumber=\"(\\d+)\"")));
  EXPECT_GE(std::stoull(m[1].str()), 6u);  // the placeholder's: one before the first segment's
  body = std::regex_replace(body, std::regex("startNumber=\"\\d+\""), "startNumber=\"N\"");
  std::vector<std::int64_t> times;
  const std::regex s_re("<S t=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), s_re); it != std::sregex_iterator(); ++it)
    times.push_back(std::stoll((*it)[1].str()));
  // The placeholder from 0 up to the first segment, then the segments.
  ASSERT_EQ(times.size(), 4u) << body;
  EXPECT_EQ(times[0], 0) << body;
  // The placeholder's duration must equal the first segment's start, so that the timeline has no
  // hole between 0 and the first real entry.
  EXPECT_NE(body.find("<S t=\"0\" d=\"" + std::to_string(times[1]) + "\"/>"), std::string::npos) << body;
  // The placeholder has to be rewritten while its t is still "0"; the general replacement further
  // down turns that into "T" and this pattern would no longer match.
  body = std::regex_replace(body, std::regex("<S t=\"0\" d=\"\\d+\"/>"), "<S t=\"0\" d=\"D\"/>");
  // From here on, indices 0, 1 and 2 are the segments of orders 6, 7 and 8.
  times.erase(times.begin());
  // Each start is the previous start plus the previous duration. The 2025 dates given to orders 6
  // and 7 do not move them.
  EXPECT_EQ(times[1], times[0] + 6006);
  EXPECT_EQ(times[2], times[1] + 5000);
  // Read after the request, so it can't be earlier than the clock the manifest was built with, and
  // the end of the last segment can be bounded by it. The minute below leaves room for a slow run.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(times[2] + 4000, now_ms);
  EXPECT_GT(times[2] + 4000, now_ms - 60000);
  body = std::regex_replace(body, s_re, "<S t=\"T\"");
  // The longest listed segment, 6006 ms, gives PT6.0S for the buffer and the update period. The
  // three together last 15006 ms, which gives PT15.0S for depth and delay.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
      "     profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\"\n"
      "     type=\"dynamic\"\n"
      "     availabilityStartTime=\"1970-01-01T00:00:00+00:00\"\n"
      "     minBufferTime=\"PT6.0S\"\n"
      "     minimumUpdatePeriod=\"PT6.0S\"\n"
      "     timeShiftBufferDepth=\"PT15.0S\"\n"
      "     suggestedPresentationDelay=\"PT15.0S\"\n"
      "     publishTime=\"P\"\n"
      "     >\n"
      "  <Period id=\"0\" start=\"PT0S\">\n"
      "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n"
      "      <Representation id=\"0\" bandwidth=\"1500000\" mimeType=\"video/mp2t\">\n"
      "        <SegmentTemplate timescale=\"1000\" startNumber=\"N\" "
      "media=\"dash-$Time$.ts?token=system-token-0123456789\">\n"
      "          <SegmentTimeline>\n"
      "            <S t=\"T\" d=\"D\"/>\n"
      "            <S t=\"T\" d=\"6006\"/>\n"
      "            <S t=\"T\" d=\"5000\"/>\n"
      "            <S t=\"T\" d=\"4000\"/>\n"
      "          </SegmentTimeline>\n"
      "        </SegmentTemplate>\n"
      "      </Representation>\n"
      "    </AdaptationSet>\n"
      "  </Period>\n"
      "</MPD>\n";
  EXPECT_EQ(body, expected);

  auto s = only_session();
  EXPECT_EQ(s.playlists_downloaded, 1u);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, body_of(*out).size());
  EXPECT_EQ(stats_messages().size(), 1u);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'window'", 1), 1);
  // One manifest leaves two rows here, as the session check writes its own besides the manifest's.
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
}

TEST_F(DashHandlers, ManifestTokenCannotAddElements) {
  auto h = running_channel("crafted");
  // Three segments, since with fewer the reply would be the 503 of a starting channel and there
  // would be no document to search.
  for (int i = 1; i <= 3; ++i) put(h, "news/chunk_" + std::to_string(i) + ".m4s", i, 2000);
  // The validation service accepts this token, so the handler goes on to write it into the
  // document.
  api.on("POST", "/validate", token_reply("a\"/><X y=\"&", true, 3));
  // Decodes to a"/><X y="& which, written as it is, would close the media attribute and open an
  // element X.
  auto out = call(dash_manifest_handler, "crafted", "token=a%22%2F%3E%3CX%20y%3D%22%26");
  ASSERT_TRUE(out) << message_of(out);
  std::string body(body_of(*out));
  // The token is percent-encoded again on output, so no quote or angle bracket of it reaches the
  // XML.
  EXPECT_NE(body.find(" media=\"dash-$Time$.ts?token=a%22%2F%3E%3CX%20y%3D%22%26\">\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("<X"), std::string::npos);
}

// A run's first one or two segments give no document yet: the reply of a channel that
// has nothing cached (503, a 503 row, no playlist counted); from the third on, or
// once the window is that short, the document lists them.
TEST_F(DashHandlers, ARunsFirstSegmentsWaitForThree) {
  // Placed by the clock one after the other, as the pipeline does.
  const auto base = std::chrono::system_clock::now() - std::chrono::seconds(6);
  // Unlike put(), this gives the segment a start time, as if the pipeline had already placed it.
  auto put_placed = [&](const std::shared_ptr<channel::StreamHandle>& h, const std::string& name, int i) {
    config::Segment s;
    s.name = name;
    s.data = ffmpeg_segment();
    s.order = i;
    s.duration_ms = 2000;
    s.has_iframe = true;
    s.start = base + std::chrono::seconds(2 * (i - 1));
    run(h->processed_cache->add_segment(std::move(s)));
  };
  auto h = running_channel("young");
  for (int i = 1; i <= 3; ++i) {
    put_placed(h, "young/s" + std::to_string(i) + ".ts", i);
    auto out = call(dash_manifest_handler, "young", kTokenQuery);
    // The 503 is a finished response and not a rejection, so the outcome holds a value on every
    // round.
    ASSERT_TRUE(out) << i << ": " << message_of(out);
    if (i < 3) {
      EXPECT_EQ(out->status, 503u) << i;
      EXPECT_EQ(body_of(*out), "Stream is starting, please retry in a few seconds");
      EXPECT_EQ(only_session().playlists_downloaded, 0u);
      // The rows add up over the rounds: one after the first request, two after the second.
      EXPECT_EQ(wait_count("client_responses", "response_code = 503", static_cast<std::int64_t>(i)), i);
    } else {
      EXPECT_EQ(out->status, 200u);
      // Still one after three requests, because the two 503 replies were not counted.
      EXPECT_EQ(only_session().playlists_downloaded, 1u);
      const std::string body(body_of(*out));
      EXPECT_NE(body.find("<S t=\"0\" d=\""), std::string::npos) << body;
    }
  }
  // With a window of 2, waiting for a third segment would never end, so the document is due at the
  // second.
  settings([](config::Settings& s) { s.window_size = 2; });
  auto short_window = running_channel("short");
  put_placed(short_window, "short/s1.ts", 1);
  auto out = call(dash_manifest_handler, "short", kTokenQuery);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 503u);
  put_placed(short_window, "short/s2.ts", 2);
  out = call(dash_manifest_handler, "short", kTokenQuery);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
}

// The manifest's address of a segment, its time on the channel's timeline, leads to
// the cached segment's bytes as TS; a time the timeline never announced is not found.
TEST_F(DashHandlers, SegmentByItsTimeOnTheTimeline) {
  auto h = running_channel("bytime");
  // Three segments are enough for the manifest to be a document and not a 503.
  put(h, "bytime/2025/03/01/12/00/00-02000.ts", 3, 2000);
  put(h, "bytime/2025/03/01/12/00/02-02000.ts", 4, 2000);
  put(h, "bytime/2025/03/01/12/00/04-02000.ts", 5, 2000);
  auto mpd = call(dash_manifest_handler, "bytime", kTokenQuery);
  ASSERT_TRUE(mpd) << message_of(mpd);
  const std::string text(body_of(*mpd));
  // Kept as text, so that each time goes into an address exactly as the manifest wrote it.
  std::vector<std::string> times;
  const std::regex s_re("<S t=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), s_re); it != std::sregex_iterator(); ++it)
    times.push_back((*it)[1].str());
  // The leading placeholder stands for no segment: its address is not found.
  ASSERT_EQ(times.size(), 4u) << text;
  ASSERT_EQ(times[0], "0") << text;
  times.erase(times.begin());
  const auto& seg = ffmpeg_segment();
  for (const auto& t : times) {
    auto out = call(dash_segment_handler, "bytime/dash-" + t + ".ts", kTokenQuery);
    ASSERT_TRUE(out) << t << ": " << message_of(out);
    EXPECT_EQ(out->status, 200u);
    EXPECT_EQ(headers_of(*out), (Headers{{"content-type", "video/mp2t"},
                                         {"connection", "keep-alive"},
                                         {"keep-alive", "timeout=10, max=20"},
                                         {"access-control-allow-origin", "*"}}));
    EXPECT_EQ(body_of(*out), seg.view());
  }
  // The session records the cached segment's own name, not the dash- address it was asked by. The
  // loop went up the timeline, so this is the newest one.
  EXPECT_EQ(only_session().last_segment, "bytime/2025/03/01/12/00/04-02000.ts");
  // After the erase, times[0] is the first real start. The tails ask for one millisecond past it,
  // for the same time on another channel, and for the placeholder's 0. A time must match an
  // announced start exactly; falling inside a segment is not enough.
  for (const std::string& tail : {"bytime/dash-" + std::to_string(std::stoll(times[0]) + 1) + ".ts",
                                  std::string("other/dash-") + times[0] + ".ts", std::string("bytime/dash-0.ts")}) {
    auto missing = call(dash_segment_handler, tail, kTokenQuery);
    ASSERT_FALSE(missing) << tail;
    EXPECT_TRUE(missing.error().is_not_found()) << tail;
  }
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
    // The type follows the extension of the name and not the content: the bytes here are the same
    // fixture that is sent as video/mp2t under a .ts address.
    EXPECT_EQ(headers_of(*out), (Headers{{"content-type", "video/mp4"},
                                         {"connection", "keep-alive"},
                                         {"keep-alive", "timeout=10, max=20"},
                                         {"access-control-allow-origin", "*"}}));
    EXPECT_EQ(body_of(*out), seg.view());  // no track filtering here
    // Equal data pointers show that the reply shares the cached buffer and does not copy it.
    // std::get throws if the body is of another kind.
    EXPECT_EQ(std::get<http::SharedBody>(out->body).data(), seg.view().data());
    total += seg.size();
  }
  auto s = only_session();
  EXPECT_EQ(s.segments_downloaded, 2u);
  EXPECT_EQ(s.bytes_downloaded, total);
  EXPECT_EQ(s.last_segment, "news/chunk_8.mp4");
  // The session, the overall traffic and the channel's own statistics must agree on the same sum,
  // so each delivery is counted once in each of them.
  EXPECT_EQ(total_outgoing(), total);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, total);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'news'", 2), 2);
  // Two rows for each of the two segments: the session check's and the delivery's.
  EXPECT_EQ(wait_count("client_responses", "response_code = 200", 4), 4);

  auto missing = call(dash_segment_handler, "news/chunk_1.m4s", kTokenQuery);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // The failed request is answered in the same session, so its row carries the session id read
  // before it.
  EXPECT_EQ(wait_count("client_responses", "response_code = 404 AND session_id = ?1", 1, {s.session_id}), 1);
}

}  // namespace
}  // namespace pelorin::viewer::test
