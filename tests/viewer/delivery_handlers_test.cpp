// Behaviour the six live delivery handlers share, one table row per handler.
#include "delivery_env.hpp"
#include "channel/stats_refresh.hpp"
#include "viewer/delivery.hpp"

namespace pelorin::viewer::test {
namespace {

struct Kind {
  const char* name;
  Handler handler;
  const char* target;  // channel ch1, or a cached segment of it
  bool playlist;
  bool forbidden_as_reply;  // a session refusal is answered 403 (else passed on as a refusal)
  bool missing_agent_is_unknown;  // a request without User-Agent counts as "Unknown" (else as none)
};

const std::vector<Kind> kKinds = {
    {"hls playlist", hls_stream_handler, "ch1", true, true, true},
    {"hls segment", hls_segment_handler, "ch1/s1.ts", false, true, true},
    {"fmp4 playlist", fmp4_stream_handler, "ch1", true, false, false},
    {"fmp4 segment", fmp4_segment_handler, "ch1/s1.fmp4", false, false, false},
    {"dash manifest", dash_manifest_handler, "ch1", true, true, true},
    {"dash segment", dash_segment_handler, "ch1/s1.m4s", false, true, true},
};

class DeliveryHandlers : public DeliveryEnv {
 protected:
  DeliveryHandlers() {
    h_ = running_channel("ch1");
    put(h_, "ch1/s1.ts", 1, 2000);
    put(h_, "ch1/s1.m4s", 2, 2000);
    put(h_, "ch1/s2.ts", 3, 2000);  // a DASH manifest lists a run's segments from the third on
  }
  ~DeliveryHandlers() override { EXPECT_EQ(delivery_semaphore().available(), DELIVERY_PERMITS); }

  std::shared_ptr<channel::StreamHandle> h_;
};

TEST_F(DeliveryHandlers, GeneratedTokenHeaderOnlyForViewersWithoutTokenKey) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  for (const auto& k : kKinds) {
    sessions().clear();
    auto out = call(k.handler, k.target, "");
    ASSERT_TRUE(out) << k.name << ": " << message_of(out);
    ASSERT_EQ(out->status, 200u) << k.name;
    const std::string token = only_session().token;
    EXPECT_EQ(token.size(), 36u) << k.name;
    EXPECT_EQ(header_of(*out, "X-Generated-Token"), token) << k.name;
    if (k.playlist) {
      EXPECT_NE(body_of(*out).find("?token=" + token), std::string_view::npos) << k.name;
    }
    // Its request row carries the same token.
    EXPECT_EQ(wait_count("client_requests", "token = ?1", 1, {token}), 1) << k.name;

    for (const char* query : {"token=", kTokenQuery}) {
      auto with_key = call(k.handler, k.target, query);
      ASSERT_TRUE(with_key) << k.name << " " << query << ": " << message_of(with_key);
      EXPECT_EQ(with_key->status, 200u) << k.name << " " << query;
      EXPECT_FALSE(with_key->headers.contains("x-generated-token")) << k.name << " " << query;
    }
  }
  settings([](config::Settings& s) { s.allow_no_token = false; });
  for (const auto& k : kKinds) {
    auto out = call(k.handler, k.target, kTokenQuery);
    ASSERT_TRUE(out) << k.name;
    EXPECT_FALSE(out->headers.contains("x-generated-token")) << k.name;
  }
}

// Without a User-Agent header the HLS and DASH handlers tie the viewer to the agent
// "Unknown"; the MP4-boxed ones pass none, so the two kinds never share a session.
TEST_F(DeliveryHandlers, MissingUserAgentCountsAsUnknownForHlsAndDashOnly) {
  for (const auto& k : kKinds) {
    sessions().clear();
    auto out = call(k.handler, k.target, kTokenQuery, std::nullopt);
    ASSERT_TRUE(out) << k.name << ": " << message_of(out);
    ASSERT_EQ(out->status, 200u) << k.name;
    const auto s = only_session();
    if (k.missing_agent_is_unknown) {
      EXPECT_EQ(s.user_agent, std::optional<std::string>("Unknown")) << k.name;
    } else {
      EXPECT_EQ(s.user_agent, std::nullopt) << k.name;
    }
  }

  sessions().clear();
  ASSERT_TRUE(call(hls_segment_handler, "ch1/s1.ts", kTokenQuery, std::nullopt));
  ASSERT_TRUE(call(fmp4_segment_handler, "ch1/s1.fmp4", kTokenQuery, std::nullopt));
  EXPECT_EQ(sessions().size(), 2u) << "a header-less HLS and MP4-boxed viewer shared one session";
  // A header-less HLS viewer and one that sends "Unknown" are the same viewer.
  ASSERT_TRUE(call(dash_segment_handler, "ch1/s1.m4s", kTokenQuery, "Unknown"));
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(DeliveryHandlers, UnknownChannel) {
  for (const auto& k : kKinds) {
    sessions().clear();
    std::string target = k.target;
    target.replace(0, 3, "zzz");
    auto out = call(k.handler, target, kTokenQuery);
    ASSERT_FALSE(out) << k.name;
    EXPECT_TRUE(out.error().is_not_found()) << k.name;
    // Playlists tie the session and write the request row before they look the channel
    // up; segment requests are turned away first.
    EXPECT_EQ(sessions().size(), k.playlist ? 1u : 0u) << k.name;
  }
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'zzz'", 3), 3);
}

TEST_F(DeliveryHandlers, RefusedSession) {
  for (const auto& k : kKinds) {
    auto out = call(k.handler, k.target, "");
    const std::string message = "Forbidden: No token provided for stream ch1";
    if (k.forbidden_as_reply) {
      ASSERT_TRUE(out) << k.name;
      EXPECT_EQ(out->status, 403u) << k.name;
      EXPECT_EQ(body_of(*out), message) << k.name;
      EXPECT_TRUE(out->headers.empty()) << k.name;
    } else {
      ASSERT_FALSE(out) << k.name;
      EXPECT_EQ(message_of(out), message) << k.name;
    }
  }
  EXPECT_EQ(sessions().size(), 0u);
  EXPECT_EQ(wait_count("client_responses", "response_code = 403", 6), 6);  // written by the session check
}

TEST_F(DeliveryHandlers, EmptyCacheAnswers503) {
  auto empty = running_channel("empty");
  for (const auto& k : kKinds) {
    if (!k.playlist) continue;
    sessions().clear();
    auto out = call(k.handler, "empty", kTokenQuery);
    ASSERT_TRUE(out) << k.name << ": " << message_of(out);
    EXPECT_EQ(out->status, 503u) << k.name;
    EXPECT_EQ(body_of(*out), "Stream is starting, please retry in a few seconds") << k.name;
    EXPECT_TRUE(out->headers.empty()) << k.name;
    EXPECT_EQ(only_session().playlists_downloaded, 0u) << k.name;
  }
  EXPECT_EQ(wait_count("client_responses", "response_code = 503 AND stream_name = 'empty'", 3), 3);
  EXPECT_EQ(empty->stream_stats_rx.borrow().outgoing_traffic, 0u);
}

TEST_F(DeliveryHandlers, StatisticsWithoutReceiver) {
  auto lonely = state_without_stats_receiver();
  for (const auto& k : kKinds) {
    auto out = call(k.handler, k.target, kTokenQuery, "TestPlayer/1.0", lonely);
    if (k.playlist) {
      ASSERT_TRUE(out) << k.name << ": " << message_of(out);
      EXPECT_EQ(out->status, 200u) << k.name;
    } else {
      ASSERT_FALSE(out) << k.name;
      EXPECT_EQ(message_of(out), "Failed to send stats: channel closed") << k.name;
    }
  }
}

TEST_F(DeliveryHandlers, SegmentOfASessionBlockedWhileItWasValidated) {
  api.on("POST", "/validate", token_reply("tok-b", true, 3));
  for (const auto& k : kKinds) {
    if (k.playlist) continue;
    sessions().clear();
    token_cache().clear();
    auto first = call(k.handler, k.target, "token=tok-b");
    ASSERT_TRUE(first) << k.name << ": " << message_of(first);
    const auto before = only_session();
    ASSERT_EQ(before.segments_downloaded, 1u) << k.name;

    // The token is asked again; an administrator blocks the session meanwhile.
    token_cache().clear();
    api.on("POST", "/validate", [](const pelorin::test::RecordedRequest&) {
      for (const auto& s : sessions().snapshot()) sessions().update(s.session_id, [](ViewerSession& v) { v.blocked = true; });
      return token_reply("tok-b", true, 3);
    });
    auto out = call(k.handler, k.target, "token=tok-b");
    api.on("POST", "/validate", token_reply("tok-b", true, 3));
    ASSERT_TRUE(out) << k.name << ": " << message_of(out);
    EXPECT_EQ(out->status, 403u) << k.name;
    EXPECT_EQ(body_of(*out), "Session is blocked") << k.name;
    EXPECT_TRUE(out->headers.empty()) << k.name;
    const auto after = only_session();
    EXPECT_EQ(after.segments_downloaded, 1u) << k.name;
    EXPECT_EQ(after.bytes_downloaded, before.bytes_downloaded) << k.name;
    EXPECT_EQ(wait_count("client_responses", "response_code = 403 AND session_id = ?1", 1, {after.session_id}), 1)
        << k.name;
  }
}

// Deliveries past the permit limit wait for a permit; they are not refused.
TEST_F(DeliveryHandlers, RequestsWaitForAFreePermit) {
  auto all = run(delivery_semaphore().acquire_many(DELIVERY_PERMITS));
  for (const auto& k : kKinds) {
    http::HeaderMap headers;
    auto task = runtime::spawn(rt().executor(),
                               k.handler(k.target, parse_viewer_query(kTokenQuery).value(), peer(), headers, state()),
                               k.name);
    auto early = run(task.join_for(std::chrono::milliseconds(100)));
    EXPECT_FALSE(early.has_value()) << k.name;
    all.release();
    auto done = run(task.join());
    ASSERT_TRUE(done.value.has_value()) << k.name;
    ASSERT_TRUE(*done.value) << k.name << ": " << message_of(*done.value);
    EXPECT_EQ((*done.value)->status, 200u) << k.name;
    all = run(delivery_semaphore().acquire_many(DELIVERY_PERMITS));
  }
  all.release();
}

// Overlapping deliveries of one channel and one session lose none of each other's bytes.
TEST_F(DeliveryHandlers, ConcurrentSegmentsAreAllCounted) {
  constexpr int kRequests = 48;
  // One viewer: its session exists before the burst.
  ASSERT_TRUE(call(hls_segment_handler, "ch1/s1.ts", kTokenQuery));
  std::vector<runtime::TaskHandle<http::Outcome>> tasks;
  for (int i = 0; i < kRequests; ++i) {
    const auto& k = kKinds[i % 2 == 0 ? 1 : 5];  // HLS and DASH segments of the same cached bytes
    http::HeaderMap headers;
    headers.add("User-Agent", "TestPlayer/1.0");
    tasks.push_back(runtime::spawn(
        rt().executor(), k.handler(k.target, parse_viewer_query(kTokenQuery).value(), peer(), headers, state()),
        k.name));
  }
  for (auto& t : tasks) {
    auto done = run(t.join());
    ASSERT_TRUE(done.value && *done.value);
    EXPECT_EQ((*done.value)->status, 200u);
  }
  const std::uint64_t total = (kRequests + 1) * ffmpeg_segment().size();
  EXPECT_EQ(h_->stream_stats_rx.borrow().outgoing_traffic, total);
  EXPECT_EQ(total_outgoing(), total);
  auto s = only_session();
  EXPECT_EQ(s.bytes_downloaded, total);
  EXPECT_EQ(s.segments_downloaded, static_cast<std::uint32_t>(kRequests + 1));
}


// A burst of deliveries queues one statistics refresh of the channel, not one per request
// (the refresh reads the traffic watch, which holds them all). Once the statistics loop has
// taken it, the next refresh waits out the spacing: deliveries meanwhile wake nobody and
// only add to the watch, which that refresh (or the loop's round) reads.
TEST_F(DeliveryHandlers, BurstQueuesOneStatisticsRefreshPerChannel) {
  stats_messages();
  for (int i = 0; i < 18; ++i) {
    const auto& k = kKinds[i % kKinds.size()];
    auto out = call(k.handler, k.target, kTokenQuery);
    ASSERT_TRUE(out && out->status == 200u) << k.name;
  }
  auto msgs = stats_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].stream_name, "ch1");

  channel::take_stats_refresh(*h_);  // what the statistics loop does before reading the channel
  const std::uint64_t before = h_->stream_stats_rx.borrow().outgoing_traffic;
  ASSERT_TRUE(call(hls_segment_handler, "ch1/s1.ts", kTokenQuery));
  EXPECT_TRUE(stats_messages().empty());
  EXPECT_EQ(h_->stream_stats_rx.borrow().outgoing_traffic, before + ffmpeg_segment().size());

  // Past the spacing the next delivery queues one again, and only one waits at a time.
  const auto later = std::chrono::steady_clock::now() + channel::kRefreshSpacing;
  EXPECT_TRUE(channel::claim_stats_refresh(h_, later));
  EXPECT_FALSE(channel::claim_stats_refresh(h_, later + channel::kRefreshSpacing));
  channel::take_stats_refresh(*h_);
  EXPECT_TRUE(channel::claim_stats_refresh(h_, later + channel::kRefreshSpacing));
}

}  // namespace
}  // namespace pelorin::viewer::test
