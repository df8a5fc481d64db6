/*
 * Drives the HLS playlist and segment handlers and checks both the reply and its bookkeeping. A
 * request passes a token check that ties it to a session, then the playlist is built from the
 * channel's cached segments or one segment is sent, whole or reduced to the chosen tracks. Sent
 * bytes are added to the channel's figures, and for segments also to the session and the server
 * totals. Some refusals come back as a finished response with status 400 or 403, others as a
 * not-found error, so the tests look at both sides of the result.
 */
#include <atomic>

#include "delivery_env.hpp"
#include "runtime/time_text.hpp"
#include "viewer/hls_segment.hpp"
#include "viewer/on_request_start.hpp"

namespace pelorin::viewer::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The comparison is on a vector of pairs, so the order of the headers matters as well as their
// values.
const Headers kPlaylistHeaders = {{"content-type", "application/vnd.apple.mpegurl"},
                                  {"cache-control", "no-store, no-cache, must-revalidate, private"},
                                  {"connection", "keep-alive"},
                                  {"keep-alive", "timeout=10, max=30"}};
const Headers kSegmentHeaders = {
    {"content-type", "video/mp2t"}, {"connection", "keep-alive"}, {"keep-alive", "timeout=10, max=20"}};

class HlsHandlers : public DeliveryEnv {
 protected:
  // Four key-frame segments; the 8-second one leaves a window of 3.
  std::shared_ptr<channel::StreamHandle> example_channel(std::string name = "ch1") {
    auto h = running_channel(name);
    put(h, name + "/s40.ts", 40, 8000);
    put(h, name + "/s41.ts", 41, 6000, true, runtime::parse_rfc3339("2024-05-01T10:00:00+00:00"));
    put(h, name + "/s42.ts", 42, 6006);
    put(h, name + "/s43.ts", 43, 5994);
    return h;
  }
};

TEST_F(HlsHandlers, PlaylistListsTheWindowAndCountsTheDelivery) {
  auto h = example_channel();
  auto out = call(hls_stream_handler, "ch1", kTokenQuery);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(headers_of(*out), kPlaylistHeaders);
  const std::string expected =
      "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:41\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00+00:00\n"
      "#EXTINF:6.000,\ns41.ts?token=system-token-0123456789\n"
      "#EXTINF:6.006,\ns42.ts?token=system-token-0123456789\n"
      "#EXTINF:5.994,\ns43.ts?token=system-token-0123456789\n";
  // s40 is outside the window of three but still sets the target duration: 8000 ms gives 8, while
  // the listed segments alone would need 7 because of the 6006 ms one.
  EXPECT_EQ(body_of(*out), expected);

  auto s = only_session();
  EXPECT_EQ(s.playlists_downloaded, 1u);
  EXPECT_EQ(s.segments_downloaded, 0u);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, expected.size());
  EXPECT_GT(h->stream_stats_rx.borrow().last_update_time, 0);
  auto msgs = stats_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].stream_name, "ch1");
  // The published message carries the same byte count as the channel's own figure, the length of
  // the playlist text.
  EXPECT_EQ(msgs[0].stats.outgoing_traffic, expected.size());
  EXPECT_EQ(total_outgoing(), 0u);  // playlists are not counted into the server totals

  ASSERT_EQ(wait_count("client_requests", "stream_name = 'ch1'", 1), 1);
  auto req = rows("SELECT ip, user_agent, token FROM client_requests");
  EXPECT_EQ(req[0]["ip"], "192.0.2.7");
  EXPECT_EQ(req[0]["user_agent"], "TestPlayer/1.0");
  EXPECT_EQ(req[0]["token"], kToken);
  // One 200 from the session check, one from the delivery.
  ASSERT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
}

TEST_F(HlsHandlers, PlaylistCarriesTheFilterAndAnEncodedToken) {
  example_channel();
  // The API answers with the decoded token, line break included. That lets the third case get past
  // validation and reach the playlist writer, where the token has to be encoded again.
  api.on("POST", "/validate", token_reply("x\n#EXT-X-ENDLIST", true, 3));
  struct Case {
    std::string query;
    std::string uri_tail;  // of the last URI
  };
  // The filter is parsed and written back, so v01a2 comes out as v1a2. An empty filter is kept as
  // an empty parameter, which differs from having no filter at all.
  const std::vector<Case> cases = {
      {std::string(kTokenQuery) + "&filter.tracks=v01a2", "s43.ts?token=system-token-0123456789&filter.tracks=v1a2"},
      {std::string(kTokenQuery) + "&filter.tracks=", "s43.ts?token=system-token-0123456789&filter.tracks="},
      // A token can never add a line to the playlist.
      {"token=x%0A%23EXT-X-ENDLIST", "s43.ts?token=x%0A%23EXT-X-ENDLIST"},
  };
  for (const auto& c : cases) {
    auto out = call(hls_stream_handler, "ch1", c.query);
    ASSERT_TRUE(out) << c.query << ": " << message_of(out);
    std::string body(body_of(*out));
    EXPECT_TRUE(body.ends_with(c.uri_tail + "\n")) << c.query << "\n" << body;
    // Four header lines, one date line and two lines for each of three segments make 4 + 1 + 6 =
    // 11. A raw line break from a token would raise the count.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 11) << body;
  }
}

TEST_F(HlsHandlers, PlaylistRefusals) {
  example_channel();
  struct Case {
    std::string name;
    std::string stream;
    std::string query;
    unsigned status;
    std::string body;
    std::size_t sessions;
  };
  // The bad filters come with a valid token and still leave no session, so the filter is checked
  // before a session is made. In the second one nothing follows the letter a, so the message ends
  // with an empty number.
  const std::vector<Case> cases = {
      {"bad filter", "ch1", std::string(kTokenQuery) + "&filter.tracks=v1x", 400,
       "Invalid filter.tracks parameter: Invalid character in filter: x", 0},
      {"bad filter number", "ch1", std::string(kTokenQuery) + "&filter.tracks=a", 400,
       "Invalid filter.tracks parameter: Invalid audio track number: ", 0},
      {"no token", "ch1", "", 403, "Forbidden: No token provided for stream ch1", 0},
  };
  for (const auto& c : cases) {
    // Sessions are cleared for each case so that the count below belongs to this request alone.
    sessions().clear();
    auto out = call(hls_stream_handler, c.stream, c.query);
    ASSERT_TRUE(out) << c.name << ": " << message_of(out);
    EXPECT_EQ(out->status, c.status) << c.name;
    EXPECT_EQ(body_of(*out), c.body) << c.name;
    EXPECT_TRUE(out->headers.empty()) << c.name;  // no header of its own
    EXPECT_EQ(sessions().size(), c.sessions) << c.name;
  }
}

// Here the session is tied before the channel is looked up, so it exists although the reply is not
// found. The segment handler does it the other way round and leaves no session for an unknown
// channel.
TEST_F(HlsHandlers, PlaylistForAnUnknownChannelStillTiesASession) {
  auto out = call(hls_stream_handler, "nope", kTokenQuery);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_not_found());
  EXPECT_EQ(only_session().stream_name, "nope");
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'nope'", 1), 1);
}

std::atomic<int> g_runner_starts{0};

// Stands in for the channel runner: marks the channel running and fills its cache.
runtime::Task<void> filling_runner(std::string name, server::StatePtr state, runtime::WatchReceiver<bool> rx) {
  const std::string n = name;
  const server::StatePtr st = state;
  (void)rx;
  ++g_runner_starts;
  // The result is dereferenced without a check, so the channel has to be registered before this
  // runner is started.
  auto h = *st->streams->get(n);
  h->stop_tx.send(false);
  for (int i = 0; i < 6; ++i) {
    // The pauses spread six segments over at least 120 ms. A handler that replied as soon as the
    // channel was marked running would find too few segments in the cache.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    config::Segment s;
    s.name = n + "/live" + std::to_string(i) + ".ts";
    s.data = ffmpeg_segment();
    s.order = 100 + i;
    s.duration_ms = 2000;
    s.has_iframe = true;
    co_await h->processed_cache->add_segment(std::move(s));
  }
}

TEST_F(HlsHandlers, PlaylistOfAStoppedOnRequestChannelWaitsForItsStart) {
  // The counter is global and outlives a test, so it starts from zero here.
  g_runner_starts = 0;
  set_channel_starter(filling_runner);
  add_channel("od", "on_request");
  auto out = call(hls_stream_handler, "od", kTokenQuery);
  // The starter is reset before the first assertion, because a failing ASSERT returns at once and
  // would leave the fake runner in place for later tests.
  set_channel_starter({});
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(g_runner_starts.load(), 1);
  // At least five segments were cached before the reply; the window shows three.
  std::string body(body_of(*out));
  // Four header tags carry a # and each listed segment adds one for its duration. These segments
  // have no date, so 7 - 4 = 3 segments.
  EXPECT_EQ(std::count(body.begin(), body.end(), '#') - 4, 3) << body;
}

TEST_F(HlsHandlers, SegmentIsServedFromTheCachedBufferAndCounted) {
  auto h = example_channel();
  auto out = call(hls_segment_handler, "ch1/s42.ts", kTokenQuery);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(headers_of(*out), kSegmentHeaders);
  const auto& seg = ffmpeg_segment();
  EXPECT_EQ(body_of(*out), seg.view());
  // Equal addresses prove that the body points into the cached buffer. Comparing the contents
  // alone would also pass for a copy.
  EXPECT_EQ(std::get<http::SharedBody>(out->body).data(), seg.view().data());  // shared, not copied

  auto s = only_session();
  EXPECT_EQ(s.bytes_downloaded, seg.size());
  EXPECT_EQ(s.segments_downloaded, 1u);
  EXPECT_EQ(s.last_segment, "ch1/s42.ts");
  // Unlike a playlist, a segment does count towards the server totals.
  EXPECT_EQ(total_outgoing(), seg.size());
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, seg.size());
  ASSERT_EQ(stats_messages().size(), 1u);

  ASSERT_EQ(wait_count("client_requests", "stream_name = 'ch1' AND token = ?1", 1, {kToken}), 1);
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
}

TEST_F(HlsHandlers, SegmentTrackFilter) {
  example_channel();
  const auto& seg = ffmpeg_segment();
  // The expected bodies come from the same filter function the handler is compared with, so this
  // test covers the handler's use of the filter, not the filtering itself.
  auto filtered = [&](const char* text) {
    auto out = filter_ts_segment(seg.span(), config::parse_track_filter(text).value());
    return std::string(out->begin(), out->end());
  };
  struct Case {
    std::string filter;
    std::string body;
    std::string header;
  };
  // The header shows the parsed filter: leading zeros go, but the order of the tracks stays, so
  // a02v1 becomes a2v1.
  const std::vector<Case> cases = {
      {"v1a2", filtered("v1a2"), "v1a2"},
      {"a02v1", filtered("a2v1"), "a2v1"},
      {"", std::string(seg.view()), ""},  // names no track: served whole
      {"a9", filtered("a9"), "a9"},       // no such track: tables only
  };
  // The four requests share one session and nothing is cleared between them, so the counters are
  // compared with the sum of the bodies.
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    auto out = call(hls_segment_handler, "ch1/s41.ts", std::string(kTokenQuery) + "&filter.tracks=" + c.filter);
    ASSERT_TRUE(out) << c.filter << ": " << message_of(out);
    EXPECT_EQ(out->status, 200u);
    EXPECT_EQ(body_of(*out), c.body) << c.filter;
    auto expected = kSegmentHeaders;
    // Both headers are added even for the empty filter, where the body is the whole segment.
    expected.emplace_back("x-track-filter-applied", "true");
    expected.emplace_back("x-track-filter", c.header);
    EXPECT_EQ(headers_of(*out), expected) << c.filter;
    total += c.body.size();
  }
  EXPECT_LT(filtered("v1a2").size(), seg.size());
  // Transport stream packets are 188 bytes long, so filtering must drop whole packets.
  EXPECT_EQ(filtered("a9").size() % 188, 0u);
  // Counted by what went out, not by what is cached.
  EXPECT_EQ(only_session().bytes_downloaded, total);
  EXPECT_EQ(total_outgoing(), total);

  auto bad = call(hls_segment_handler, "ch1/s41.ts", std::string(kTokenQuery) + "&filter.tracks=v");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(body_of(*bad), "Invalid filter.tracks parameter: Invalid video track number: ");
}

TEST_F(HlsHandlers, SegmentRefusals) {
  example_channel();
  struct Case {
    std::string name;
    std::string tail;
    std::string query;
    bool not_found;
    unsigned status;
    std::string body;
    std::size_t sessions;
  };
  // An unknown channel is refused before any session is made. A segment missing from a known
  // channel is noticed after the session check, so that case leaves one session.
  const std::vector<Case> cases = {
      {"unknown channel", "nope/s41.ts", kTokenQuery, true, 0, "", 0},
      {"no token", "ch1/s41.ts", "", false, 403, "Forbidden: No token provided for stream ch1", 0},
      {"not cached", "ch1/s99.ts", kTokenQuery, true, 0, "", 1},
  };
  for (const auto& c : cases) {
    sessions().clear();
    auto out = call(hls_segment_handler, c.tail, c.query);
    if (c.not_found) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().is_not_found()) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << message_of(out);
      EXPECT_EQ(out->status, c.status) << c.name;
      EXPECT_EQ(body_of(*out), c.body) << c.name;
      EXPECT_TRUE(out->headers.empty()) << c.name;
    }
    EXPECT_EQ(sessions().size(), c.sessions) << c.name;
  }
  // Only the uncached segment of ch1 leaves a 404 row under that name; the missing token gives a
  // 403.
  EXPECT_EQ(wait_count("client_responses", "response_code = 404 AND stream_name = 'ch1'", 1), 1);
  EXPECT_EQ(total_outgoing(), 0u);
}

}  // namespace
}  // namespace pelorin::viewer::test
