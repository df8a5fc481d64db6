// The continuous MPEG-TS output: what it sends, when it ends, what it refuses,
// and how much a slow or vanished reader can hold.
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "harness/media.hpp"
#include "harness/wait.hpp"
#include "http/response.hpp"
#include "runtime/select.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/mpegts_output.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/session_env.hpp"
#include "viewer/session_tasks.hpp"

namespace pelorin::viewer::test {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t count(std::string_view needle) {
    std::lock_guard lk(this->mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

config::Segment segment(std::int64_t order, bool iframe = true, std::string data = {}) {
  config::Segment s;
  s.name = fmt::format("ch/seg_{}.ts", order);
  s.order = order;
  s.duration_ms = 2000;
  s.has_iframe = iframe;
  s.data = config::Bytes::copy_of(data.empty() ? fmt::format("seg-{}", order) : data);
  return s;
}

struct Running {
  std::shared_ptr<MpegtsOutput> out;
  std::unique_ptr<http::BodySource> source;
  runtime::TaskHandle<MpegtsEnd> task;
};

class MpegtsOutputTest : public SessionEnv {
 protected:
  MpegtsOutputTest() {
    previous_logger_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("mpegts-test", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    set_mpegts_timing({.recheck_period = 300ms, .wake_period = 50ms, .finish_grace = 300ms});
  }
  // Outputs still waiting when the runtime stops would never be freed: every test lets
  // go of its readers, and each output notices that at its next wake-up.
  void TearDown() override {
    EXPECT_TRUE(pelorin::test::eventually([] { return running_mpegts_outputs() == 0; }, 5s))
        << running_mpegts_outputs() << " outputs still running";
  }
  ~MpegtsOutputTest() override {
    set_mpegts_timing();
    set_channel_starter({});
    spdlog::set_default_logger(previous_logger_);
  }

  // A channel in state.streams whose stop signal reads `stopped`.
  std::shared_ptr<channel::StreamHandle> channel(std::string name = "ch", std::string status = "always_active",
                                                 bool stopped = false) {
    auto h = add_channel(std::move(name), std::move(status));
    h->stop_tx.send(stopped);
    return h;
  }

  // What the pipeline does with a processed segment: cache it, then announce it.
  void commit(channel::StreamHandle& h, config::Segment s) {
    const auto bytes = s.data.size();
    run(h.processed_cache->add_segment(std::move(s)));
    h.segment_tx.send(channel::SegmentNotice{bytes, 2.0});
  }

  ViewerSession add_session(std::string id, std::string stream = "ch") {
    ViewerSession s;
    s.session_id = std::move(id);
    s.stream_name = std::move(stream);
    s.token = "tok";
    s.start_time = std::chrono::system_clock::now() - 2h;
    s.last_activity = std::chrono::system_clock::now() - 1h;
    s.ip = "127.0.0.1";
    sessions().insert(s);
    return s;
  }

  Running start_loop(channel::StreamHandle& h, std::string token = "",
                     std::shared_ptr<config::ProcessedSegmentCache> cache = nullptr) {
    auto body = http::make_body_stream(MPEGTS_BODY_CHUNKS);
    auto out = std::make_shared<MpegtsOutput>();
    out->stream = "ch";
    out->session_id = "sess-1";
    out->token = std::move(token);
    out->client = peer();
    out->body = std::move(body.writer);
    out->cache = cache ? cache : h.processed_cache;
    out->stop_rx = h.stop_tx.subscribe();
    out->segments = h.segment_tx.subscribe();
    out->state = state();
    out->timing = mpegts_timing();
    auto task = runtime::spawn(rt().executor(), mpegts_stream_loop(out), "mpegts test");
    return Running{out, std::move(body.source), std::move(task)};
  }

  // The next chunk as text; nullopt at the regular end. Throws when the reply was cut
  // off, and fails the test when nothing came within `limit`.
  std::optional<std::string> next_chunk(http::BodySource& src, runtime::Duration limit = 5s) {
    auto got = run(runtime::with_timeout(limit, src.next()));
    if (!got) {
      ADD_FAILURE() << "no chunk within the time limit";
      return std::string("<none>");
    }
    if (!*got) return std::nullopt;
    return std::string((*got)->view());
  }
  // true when no chunk (and no end) arrives within `quiet`.
  bool nothing_more(http::BodySource& src, runtime::Duration quiet = 300ms) {
    auto got = run(runtime::with_timeout(quiet, src.next()));
    return !got.has_value();
  }

  std::optional<MpegtsEnd> join(Running& r, runtime::Duration limit = 5s) {
    auto joined = run(r.task.join_for(limit));
    if (!joined || !joined->value) return std::nullopt;
    return *joined->value;
  }

  // Calls the route's handler as the route tree does.
  http::Outcome request(std::string stream, std::optional<std::string> token,
                        std::optional<std::string> user_agent = std::string("test-player/1.0")) {
    ViewerQuery q;
    q.token = std::move(token);
    http::HeaderMap headers;
    if (user_agent) headers.add("User-Agent", *user_agent);
    return run(mpegts_stream_handler(std::move(stream), q, peer(), headers, state()));
  }

  static std::string refusal(const http::Outcome& o) {
    if (o) return "<accepted>";
    const auto* r = o.error().find(http::RejectionKind::custom);
    return r ? r->message : "<other rejection>";
  }

  std::vector<ViewerSession> sessions_of(std::string_view stream) {
    std::vector<ViewerSession> out;
    for (auto& s : sessions().snapshot())
      if (s.stream_name == stream) out.push_back(s);
    return out;
  }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();

 private:
  std::shared_ptr<spdlog::logger> previous_logger_;
};

TEST_F(MpegtsOutputTest, FirstBurstThenOnlyNewerSegmentsWithIframe) {
  auto h = channel();
  for (int order = 5; order <= 9; ++order) commit(*h, segment(order));
  auto r = start_loop(*h);

  for (int order = 5; order <= 9; ++order) EXPECT_EQ(next_chunk(*r.source), fmt::format("seg-{}", order));
  EXPECT_TRUE(nothing_more(*r.source));

  commit(*h, segment(10));
  EXPECT_EQ(next_chunk(*r.source), "seg-10");

  // At or below the highest order sent: never sent, though this reader never had it.
  commit(*h, segment(8));
  // Without an I-frame: skipped, and it must not raise the highest order, or 12 would be lost.
  commit(*h, segment(13, false));
  commit(*h, segment(12));
  EXPECT_EQ(next_chunk(*r.source), "seg-12");

  // Cache order, not sorted: 15 goes out, then 14 is below the highest order sent.
  commit(*h, segment(15));
  commit(*h, segment(14));
  EXPECT_EQ(next_chunk(*r.source), "seg-15");
  commit(*h, segment(16));
  EXPECT_EQ(next_chunk(*r.source), "seg-16");
  EXPECT_TRUE(nothing_more(*r.source));
}

TEST_F(MpegtsOutputTest, FirstBurstFollowsCacheOrderAndSkipsSegmentsWithoutIframe) {
  auto h = channel();
  commit(*h, segment(7));
  commit(*h, segment(5, false));
  commit(*h, segment(6));
  commit(*h, segment(9, false));
  auto r = start_loop(*h);
  EXPECT_EQ(next_chunk(*r.source), "seg-7");
  EXPECT_EQ(next_chunk(*r.source), "seg-6");
  EXPECT_TRUE(nothing_more(*r.source));
  // The skipped 9 still set the highest order seen in the first snapshot.
  commit(*h, segment(8));
  commit(*h, segment(10));
  EXPECT_EQ(next_chunk(*r.source), "seg-10");
}

TEST_F(MpegtsOutputTest, EmptyCacheSendsEveryLaterSegment) {
  auto h = channel();
  auto r = start_loop(*h);
  EXPECT_TRUE(nothing_more(*r.source));
  commit(*h, segment(0));
  EXPECT_EQ(next_chunk(*r.source), "seg-0");
  commit(*h, segment(1, false));
  commit(*h, segment(2));
  EXPECT_EQ(next_chunk(*r.source), "seg-2");
}

TEST_F(MpegtsOutputTest, ChunksCarryTheSegmentBytesUnchanged) {
  auto file = pelorin::test::make_media({.duration_seconds = 2.0});
  std::ifstream in(file, std::ios::binary);
  std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(ts.size(), 188u * 10);
  auto h = channel();
  commit(*h, segment(1, true, ts));
  auto r = start_loop(*h);
  auto got = next_chunk(*r.source);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == ts) << "chunk of " << got->size() << " bytes, segment of " << ts.size();
}

TEST_F(MpegtsOutputTest, EveryChunkRefreshesTheViewerSession) {
  auto h = channel();
  const auto before = add_session("sess-1");
  commit(*h, segment(1));
  auto r = start_loop(*h);
  EXPECT_EQ(next_chunk(*r.source), "seg-1");
  commit(*h, segment(2));
  EXPECT_EQ(next_chunk(*r.source), "seg-2");

  std::optional<ViewerSession> s;
  for (int i = 0; i < 100; ++i) {
    s = sessions().get("sess-1");
    if (s && s->segments_downloaded == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->segments_downloaded, 2u);
  EXPECT_EQ(s->bytes_downloaded, 10u);  // "seg-1" + "seg-2"
  EXPECT_EQ(s->last_segment, "ch/seg_2.ts");
  EXPECT_GT(s->last_activity, before.last_activity + 59min);
  EXPECT_GE(s->duration, 7199);

  // Its row in session_logs follows once per re-check period.
  EXPECT_EQ(wait_count("session_logs", "session_id = ? AND segments_downloaded = 2 AND bytes_downloaded = 10", 1,
                       {"sess-1"}),
            1);

  // A watching viewer is not idle: the clean-up keeps the session.
  run(session_cleanup_pass(state()));
  EXPECT_TRUE(sessions().get("sess-1").has_value());
}

TEST_F(MpegtsOutputTest, StopSignalEndsAnIdleOutput) {
  auto h = channel();
  commit(*h, segment(1));
  auto r = start_loop(*h);
  EXPECT_EQ(next_chunk(*r.source), "seg-1");
  // No further segment is announced: the stop signal itself wakes the task.
  h->stop_tx.send(true);
  EXPECT_EQ(join(r), MpegtsEnd::stopped);
  EXPECT_EQ(next_chunk(*r.source), std::nullopt);  // regular end of the body
  EXPECT_EQ(sink->count("debug|MPEG-TS: stream ch stopped, ending for session sess-1"), 1u);
}

TEST_F(MpegtsOutputTest, StoppedChannelSendsWhatTheCacheHoldsThenEnds) {
  auto h = channel("ch", "always_active", true);
  commit(*h, segment(1));
  commit(*h, segment(2));
  auto r = start_loop(*h);
  EXPECT_EQ(next_chunk(*r.source), "seg-1");
  EXPECT_EQ(next_chunk(*r.source), "seg-2");
  EXPECT_EQ(next_chunk(*r.source), std::nullopt);
  EXPECT_EQ(join(r), MpegtsEnd::stopped);
}

TEST_F(MpegtsOutputTest, ClosedSegmentChannelEndsTheOutput) {
  auto h = channel();
  commit(*h, segment(1));
  auto r = start_loop(*h);
  EXPECT_EQ(next_chunk(*r.source), "seg-1");
  state()->streams->remove("ch");
  h.reset();  // the last owner of segment_tx is gone
  EXPECT_EQ(join(r), MpegtsEnd::channel_closed);
  EXPECT_EQ(next_chunk(*r.source), std::nullopt);
  EXPECT_EQ(sink->count("debug|MPEG-TS: channel closed for stream ch, ending session sess-1"), 1u);
}

TEST_F(MpegtsOutputTest, VanishedReaderEndsTheOutputWithoutFurtherSegments) {
  auto h = channel();
  commit(*h, segment(1));
  auto r = start_loop(*h);
  EXPECT_EQ(next_chunk(*r.source), "seg-1");
  r.source.reset();
  EXPECT_EQ(join(r), MpegtsEnd::reader_gone);
  EXPECT_EQ(r.out->body.reader_gone(), true);  // released: a default writer
}

TEST_F(MpegtsOutputTest, TokenRecheckEndsTheOutputOnceTheApiRefuses) {
  settings([](config::Settings& s) { s.token_validation_time = 0; });  // every check asks the API
  api.on("POST", "/validate", token_reply("tok-live", true, 3));
  auto h = channel();
  auto r = start_loop(*h, "tok-live");
  ASSERT_TRUE(api.wait_for_requests(2, 5s, "/validate"));
  EXPECT_FALSE(r.task.is_finished());
  EXPECT_EQ(api.requests()[0].json()[0]["token"], "tok-live");

  api.on("POST", "/validate", token_reply("tok-live", false, 0));
  EXPECT_EQ(join(r), MpegtsEnd::token_refused);
  EXPECT_EQ(next_chunk(*r.source), std::nullopt);
  EXPECT_EQ(sink->count("warning|MPEG-TS: token revalidation failed for stream ch, disconnecting session sess-1"), 1u);
}

TEST_F(MpegtsOutputTest, TokenRecheckFailsWhenTheApiIsUnreachable) {
  settings([](config::Settings& s) {
    s.token_validation_time = 0;
    s.token_api_url = "http://127.0.0.1:9/validate";  // discard port: nothing listens
  });
  auto h = channel();
  auto r = start_loop(*h, "tok-live");
  EXPECT_EQ(join(r, 10s), MpegtsEnd::token_refused);
  EXPECT_EQ(sink->count("warning|MPEG-TS: token revalidation failed for stream ch"), 1u);
}

// Tokens the session check accepts without the token API are not sent to it later either.
TEST_F(MpegtsOutputTest, RecheckExemptionsThroughTheHandler) {
  settings([](config::Settings& s) {
    s.allow_no_token = true;
    s.token_validation_time = 0;
  });
  api.on("POST", "/validate", token_reply("x", true, 5));
  auto h = channel();

  // A token-less viewer gets a server-issued token; it may come back with it.
  auto first = request("ch", std::nullopt, "issued-agent");
  ASSERT_TRUE(first);
  auto issued = sessions_of("ch");
  ASSERT_EQ(issued.size(), 1u);
  const std::string generated = issued[0].token;

  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool asks_api;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt, false},
      {"empty token", std::string(), false},
      {"system token", *state()->system_token, false},
      {"server-issued token", generated, false},
      {"ordinary token", std::string("tok-api"), true},
  };
  for (const auto& c : cases) {
    api.clear_requests();
    auto reply = request("ch", c.token, "issued-agent");
    ASSERT_TRUE(reply) << c.what << ": " << refusal(reply);
    auto source = std::move(std::get<1>(reply->body));
    std::this_thread::sleep_for(1s);  // more than three re-check periods
    if (c.asks_api)
      EXPECT_GE(api.requests_to("/validate").size(), 3u) << c.what;
    else
      EXPECT_EQ(api.request_count(), 0u) << c.what;
    EXPECT_EQ(sink->count("token revalidation failed"), 0u) << c.what;
  }
}

TEST_F(MpegtsOutputTest, HandlerReplyHead) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  auto h = channel();
  commit(*h, segment(3));
  auto reply = request("ch", std::nullopt);
  ASSERT_TRUE(reply) << refusal(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->headers.get("Content-Type"), "video/mp2t");
  EXPECT_EQ(reply->headers.get("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(reply->headers.get("Connection"), "keep-alive");
  EXPECT_EQ(reply->headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply->headers.contains("X-Generated-Token"));
  EXPECT_EQ(reply->headers.size(), 4u);
  ASSERT_TRUE(reply->is_streamed());
  auto& source = *std::get<1>(reply->body);
  EXPECT_EQ(next_chunk(source), "seg-3");
  const auto s = sessions_of("ch");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(sink->count(fmt::format("info|MPEG-TS stream request for ch from session {} (127.0.0.1:40000)",
                                    s[0].session_id)),
            1u);
}

TEST_F(MpegtsOutputTest, HandlerRefusals) {
  // The session check refuses: passed on unchanged, nothing else runs.
  auto h = channel();
  EXPECT_EQ(refusal(request("ch", std::nullopt)), "Forbidden: No token provided for stream ch");

  // Unknown channel: refused after the session check made its session.
  settings([](config::Settings& s) { s.allow_no_token = true; });
  EXPECT_EQ(refusal(request("nochan", std::nullopt)), "Stream not found");
  EXPECT_EQ(sessions_of("nochan").size(), 1u);
}

TEST_F(MpegtsOutputTest, HandlerUserAgentRule) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  auto h = channel();
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {std::string("VLC/3.0.18 LibVLC/3.0.18"), std::string("VLC/3.0.18 LibVLC/3.0.18")},
      {std::string("tab\tok"), std::string("tab\tok")},
      {std::string("bad\x01" "agent"), std::string("Unknown")},
      {std::string("caf\xc3\xa9"), std::string("Unknown")},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    sessions().clear();
    auto reply = request("ch", std::nullopt, c.header);
    ASSERT_TRUE(reply) << refusal(reply);
    auto s = sessions_of("ch");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].user_agent, c.stored) << c.header.value_or("<none>");
    EXPECT_EQ(s[0].request_type, RequestType::Live);
  }
}

TEST_F(MpegtsOutputTest, HandlerStartsOnlyStoppedOnRequestChannels) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  auto starts = std::make_shared<std::atomic<int>>(0);
  set_channel_starter([starts](std::string, server::StatePtr, runtime::WatchReceiver<bool>) -> runtime::Task<void> {
    ++*starts;  // the start "fails": the runner ends at once and the channel stays stopped
    co_return;
  });
  struct Case {
    const char* name;
    const char* status;
    bool stopped;
    int starts;
  };
  const std::vector<Case> cases = {
      {"od-stopped", "on_request", true, 1},
      {"od-running", "on_request", false, 0},
      {"aa-stopped", "always_active", true, 0},
  };
  for (const auto& c : cases) {
    *starts = 0;
    auto h = channel(c.name, c.status, c.stopped);
    commit(*h, segment(1));
    auto reply = request(c.name, std::nullopt);
    ASSERT_TRUE(reply) << c.name << ": " << refusal(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(starts->load(), c.starts) << c.name;
    auto& source = *std::get<1>(reply->body);
    EXPECT_EQ(next_chunk(source), "seg-1") << c.name;
    if (c.stopped)
      EXPECT_EQ(next_chunk(source), std::nullopt) << c.name << ": a stopped channel ends after the first burst";
    else
      EXPECT_TRUE(nothing_more(source)) << c.name;
  }
  EXPECT_EQ(sink->count("debug|Starting on_request stream od-stopped for MPEG-TS client"), 1u);
}

// Buffers of the committed segments still alive.
std::size_t alive(const std::vector<std::weak_ptr<const std::vector<std::uint8_t>>>& buffers) {
  std::size_t n = 0;
  for (const auto& w : buffers) n += w.expired() ? 0 : 1;
  return n;
}

TEST_F(MpegtsOutputTest, SlowOrVanishedReaderHoldsBoundedMemory) {
  constexpr std::size_t kCache = 4;
  for (bool vanish : {false, true}) {
    SCOPED_TRACE(vanish ? "vanished reader" : "reader that takes nothing");
    auto h = channel();
    auto cache = std::make_shared<config::ProcessedSegmentCache>([] { return kCache; });
    auto r = start_loop(*h, "", cache);
    std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> buffers;
    for (int order = 1; order <= 60; ++order) {
      auto s = segment(order, true, std::string(64 * 1024, static_cast<char>('a' + order % 26)));
      buffers.push_back(s.data.shared());
      const auto bytes = s.data.size();
      run(cache->add_segment(std::move(s)));
      h->segment_tx.send(channel::SegmentNotice{bytes, 2.0});  // ingest never waits for the viewer
      std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 100 && r.out->body.queued() < MPEGTS_BODY_CHUNKS; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.out->body.queued(), MPEGTS_BODY_CHUNKS);
    // The queue, one chunk in a waiting send, the task's snapshot and the cache: nothing else.
    EXPECT_LE(alive(buffers), MPEGTS_BODY_CHUNKS + 1 + 2 * kCache);
    EXPECT_FALSE(r.task.is_finished());

    if (vanish) {
      r.source.reset();
      EXPECT_EQ(join(r), MpegtsEnd::reader_gone);
    } else {
      // The channel stops while the send waits: the output gives up instead of waiting for ever.
      h->stop_tx.send(true);
      EXPECT_EQ(join(r), MpegtsEnd::stopped);
      // What was queued is still delivered, then the reply is cut off (its end could not be queued).
      std::size_t delivered = 0;
      bool cut = false;
      try {
        while (next_chunk(*r.source)) ++delivered;
      } catch (const std::exception&) {
        cut = true;
      }
      EXPECT_EQ(delivered, MPEGTS_BODY_CHUNKS);
      EXPECT_TRUE(cut);
      r.source.reset();
    }
    EXPECT_LE(alive(buffers), kCache);
    state()->streams->remove(h->config().name);
  }
}

}  // namespace
}  // namespace pelorin::viewer::test
