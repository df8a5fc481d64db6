// The segment pipeline fed in-process with ffmpeg-made TS data: ordering, gaps,
// step backs, undersized data, the reorder queue, commit names, the processed
// cache, the statistics message and the stream information.
#include <algorithm>
#include <set>

#include "channel/pipeline.hpp"
#include "channel/stream_info.hpp"
#include "channel_env.hpp"
#include "harness/log_capture.hpp"

namespace pelorin::channel::test {
namespace {

struct Feed {
  std::int64_t order;
  std::size_t bytes = 0;  // 0: the whole TS file
  bool iframe = true;
};

struct OrderCase {
  const char* what;
  std::int64_t start_order;  // last_segment_order before the first segment
  std::vector<Feed> feed;
  std::vector<std::int64_t> committed;
  std::int64_t final_order;
  std::size_t queue_left = 0;
  std::uint64_t buffer_size = 30;
};

config::Segment make_segment(const config::Bytes& ts, const Feed& f) {
  config::Segment s;
  s.name = fmt::format("seg{}.ts", f.order);
  s.order = f.order;
  s.duration_ms = 1000;
  s.has_iframe = f.iframe;
  s.data = f.bytes == 0 ? ts : config::Bytes::copy_of(ts.span().subspan(0, f.bytes));
  s.pdt = std::chrono::system_clock::now();
  return s;
}

std::vector<std::int64_t> cached_orders(ChannelEnv& env, const std::shared_ptr<StreamHandle>& h) {
  std::vector<std::int64_t> out;
  for (const auto& i : env.rt().block_on(h->processed_cache->get_segments())) out.push_back(i.order);
  return out;
}

TEST(PipelineTest, OrdersGapsAndStepBacks) {
  const std::vector<OrderCase> cases = {
      {"in order", 4, {{5}, {6}, {7}}, {5, 6, 7}, 7},
      {"small gap advances, late segment discarded", 4, {{5}, {7}, {6}}, {5, 7}, 7},
      {"gap of 4 waits, backup of 3 skips", 4, {{5}, {10}, {11}, {12}}, {5, 10, 11, 12}, 12},
      {"late segments behind a waiting front", 4, {{5}, {10}, {6}, {7}}, {5, 10}, 10},
      {"gap of 4 waits alone", 10, {{15}}, {}, 10, 1},
      {"two waiting stay queued", 10, {{15}, {16}}, {}, 10, 2},
      {"reset of 101 or more follows the new numbers", 500, {{3}, {4}}, {3, 4}, 4},
      {"step back of 100 is discarded", 500, {{400}}, {}, 500},
      {"start with an empty raw cache", -1, {{0}, {1}}, {0, 1}, 1},
      {"start: a later first segment waits", -1, {{5}}, {}, -1, 1},
      {"99 bytes dropped, 100 bytes kept", 4, {{5, 99}, {5, 100}}, {5}, 5},
      {"no key frame at the head: dropped, then skipped past", 4, {{5, 0, false}, {6}, {7}, {8}}, {6, 7, 8}, 8},
      {"queue over the buffer size keeps the newest", 4, {{10}, {11}}, {}, 4, 1, 1},
  };
  const auto ts = ts_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelEnv env(c.buffer_size);
    auto h = env.add_channel(channel_config("ord"));
    auto ps = make_pipeline_state(h, h->config());
    ps->last_segment_order = c.start_order;
    for (const auto& f : c.feed) {
      env.rt().block_on(process_segments(make_segment(ts, f), ps, h, env.state(), c.buffer_size));
    }
    EXPECT_EQ(cached_orders(env, h), c.committed);
    EXPECT_EQ(ps->last_segment_order, c.final_order);
    EXPECT_EQ(ps->segment_queue.size(), c.queue_left);
  }
}

TEST(PipelineTest, GapAndEmptySourceRowsAndIncomingBytes) {
  ChannelEnv env;
  auto h = env.add_channel(channel_config("rows"));
  auto ps = make_pipeline_state(h, h->config());
  ps->last_segment_order = 10;
  const auto ts = ts_bytes();
  env.rt().block_on(process_segments(make_segment(ts, {12}), ps, h, env.state(), 30));
  EXPECT_EQ(ps->last_segment_order, 12);
  auto rows = env.stream_rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "WARNING Detected gap in segment sequence: 1 segments missing"),
            rows.end());
  EXPECT_EQ(env.state()->total_incoming_bytes->load(), ts.size());

  const std::string empty_row = "ERROR Stream source appears to be sending empty data";
  for (int i = 0; i < 5; ++i) env.rt().block_on(process_segments(make_segment(ts, {13, 10}), ps, h, env.state(), 30));
  rows = env.stream_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), empty_row), 0);
  env.rt().block_on(process_segments(make_segment(ts, {13, 10}), ps, h, env.state(), 30));
  rows = env.stream_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), empty_row), 1);
  EXPECT_EQ(ps->small_segment_count, 0u);
  // A good segment in between resets the run of undersized ones.
  for (int i = 0; i < 5; ++i) env.rt().block_on(process_segments(make_segment(ts, {13, 10}), ps, h, env.state(), 30));
  env.rt().block_on(process_segments(make_segment(ts, {13}), ps, h, env.state(), 30));
  env.rt().block_on(process_segments(make_segment(ts, {14, 10}), ps, h, env.state(), 30));
  rows = env.stream_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), empty_row), 1);
}

TEST(PipelineTest, CommitNamesProcessedCacheAndBitrate) {
  ChannelEnv env;
  auto h = env.add_channel(channel_config("news"));
  auto ps = make_pipeline_state(h, h->config());
  const auto fixed_now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours(23) +
                         std::chrono::minutes(59) + std::chrono::seconds(58);
  ps->clock = [fixed_now] { return std::chrono::system_clock::time_point(fixed_now) + std::chrono::milliseconds(250); };
  ps->last_segment_order = 0;
  auto notices = h->segment_tx.subscribe();

  const auto ts = ts_bytes();
  // A 1,000,000-byte body made of the TS file repeated.
  std::vector<std::uint8_t> big;
  while (big.size() < 1'000'000) big.insert(big.end(), ts.span().begin(), ts.span().end());
  big.resize(1'000'000);
  const config::Bytes mb(std::move(big));

  config::Segment a{"up/a.ts", mb, 1, 2000, true, std::nullopt};  // no pdt: named by the clock
  // Dated an hour ahead: placed by the clock too, in the same second as the first.
  config::Segment b{"up/b.ts", mb, 2, 2000, true, std::chrono::system_clock::time_point(fixed_now) + std::chrono::hours(1)};
  config::Segment c{"up/c.ts", ts, 3, 123456, true, std::nullopt};
  env.rt().block_on(process_segments(a, ps, h, env.state(), 30));
  env.rt().block_on(process_segments(b, ps, h, env.state(), 30));

  auto stats = env.stats_messages();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back().stream_name, "news");
  ASSERT_TRUE(stats.back().stats.bitrate_kbps.has_value());
  EXPECT_DOUBLE_EQ(*stats.back().stats.bitrate_kbps, 4000.0);
  EXPECT_EQ(stats.back().stats.incoming_traffic, 2'000'000u);

  env.rt().block_on(process_segments(c, ps, h, env.state(), 30));
  auto all = env.rt().block_on(h->processed_cache->get_all_segments());
  ASSERT_EQ(all.size(), 3u);
  // Whole at 23:59:58.250, so begun by 23:59:56.250.
  EXPECT_EQ(all[0].name, "news/2024/01/31/23/59/56-02000.ts");
  EXPECT_EQ(all[1].name, "news/2024/01/31/23/59/56-02000-1.ts");
  EXPECT_EQ(all[1].pdt, all[1].start);  // dated by its placed start, not by the source's date
  EXPECT_EQ(all[2].name, "news/2024/01/31/23/59/56-123456.ts");  // never before the last
  for (const auto& s : all) {
    EXPECT_TRUE(s.has_iframe);
    EXPECT_TRUE(s.pdt.has_value());
  }
  // Nothing copies the bytes: the cache holds the buffer the fetcher made.
  EXPECT_TRUE(all[0].data.shares_with(mb));
  EXPECT_TRUE(all[2].data.shares_with(ts));
  EXPECT_EQ(h->processed_cache->min_order(), 1);

  auto n1 = notices.try_recv();
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->bytes, 1'000'000u);
  EXPECT_DOUBLE_EQ(n1->seconds, 2.0);
}

// Names go by the whole second of each segment's start on the server's clock; the
// source's dates only space segments that arrive together, never ahead of the clock.
// Several within one second get names of their own, a source's date that jumps is
// followed by the clock, and a system clock set back never moves a name back.
TEST(PipelineTest, SegmentsAreNamedByTheServerClockAndNeverStepBack) {
  ChannelEnv env;
  auto h = env.add_channel(channel_config("burst"));
  auto ps = make_pipeline_state(h, h->config());
  ps->last_segment_order = 0;
  const auto t0 = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours(23) +
                  std::chrono::minutes(59) + std::chrono::seconds(58);
  const auto at = [&](int ms) { return SysTime(t0) + std::chrono::milliseconds(ms); };
  SysTime clock = at(0);
  ps->clock = [&clock] { return clock; };
  const auto ts = ts_bytes();
  struct Feed {
    SysTime clock, pdt;
    const char* name;
  };
  const std::vector<Feed> feed = {
      // Whole when they arrive: each began a second before at the latest.
      {at(0), at(0), "burst/2024/01/31/23/59/57-01000.ts"},
      {at(100), at(1000), "burst/2024/01/31/23/59/57-01000-1.ts"},  // a backlog: never later than the clock allows
      {at(200), at(2000), "burst/2024/01/31/23/59/57-01000-2.ts"},
      {at(3000), at(3000), "burst/2024/01/31/23/59/58-01000.ts"},   // spaced by the dates after the last
      {at(3100), at(3900), "burst/2024/01/31/23/59/59-01000.ts"},   // within the tolerance of the media
      {at(4000), at(-3600'000), "burst/2024/02/01/00/00/01-01000.ts"},  // an hour back: the clock
      {at(5000), at(-3599'000), "burst/2024/02/01/00/00/02-01000.ts"},
      {at(4500), at(-3598'000), "burst/2024/02/01/00/00/02-01000-1.ts"},  // the system clock set back
  };
  for (std::size_t i = 0; i < feed.size(); ++i) {
    clock = feed[i].clock;
    env.rt().block_on(process_segments(config::Segment{"s.ts", ts, static_cast<std::int64_t>(i + 1), 1000, true,
                                                       feed[i].pdt},
                                       ps, h, env.state(), 30));
  }
  const auto all = env.rt().block_on(h->processed_cache->get_all_segments());
  ASSERT_EQ(all.size(), feed.size());
  for (std::size_t i = 0; i < feed.size(); ++i) {
    EXPECT_EQ(all[i].name, feed[i].name) << i;
    EXPECT_EQ(all[i].pdt, all[i].start) << i;  // dated by its placed start, whatever the source's date
    ASSERT_TRUE(all[i].start.has_value());
    const auto allowed = feed[i].clock - std::chrono::milliseconds(1000);
    EXPECT_LE(*all[i].start, i == 0 ? allowed : std::max(allowed, *all[i - 1].start)) << i;
  }
}

// Names stay unique among everything the cache can hold, whatever the segment rate and
// buffer size, are the plain names of their starts on the server's clock (never later
// than the clock allows), and never step back.
TEST(PipelineTest, ProcessedNamesAreUniqueAtAnyRateAndBufferSize) {
  const auto t0 = SysTime(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}) + std::chrono::hours(17);
  struct Case {
    std::uint64_t buffer_size;
    int per_second;  // segments per second of media
    int count;
  };
  const std::vector<Case> cases = {{30, 2, 120}, {300, 2, 330}, {5, 10, 60}, {400, 4, 450}, {1, 3, 10}};
  const auto ts = ts_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("buffer {} at {}/s", c.buffer_size, c.per_second));
    ChannelEnv env(c.buffer_size);
    auto h = env.add_channel(channel_config("rate"));
    auto ps = make_pipeline_state(h, h->config());
    ps->last_segment_order = 0;
    SysTime clock = t0;
    ps->clock = [&clock] { return clock; };
    const auto step = std::chrono::milliseconds(1000 / c.per_second);
    std::optional<SysTime> last_start;
    for (int i = 1; i <= c.count; ++i) {
      // Arrivals a little late, every 7th at once with the one before (a backlog);
      // every 50th date steps 3 s back, as a source whose clock was corrected.
      clock = t0 + step * i + std::chrono::milliseconds(i % 7 == 0 ? 0 : 13);
      const auto pdt = t0 + step * i - (i % 50 == 0 ? std::chrono::seconds(3) : std::chrono::seconds(0));
      config::Segment s{"u.ts", ts, i, static_cast<std::uint32_t>(step.count()), true, pdt};
      env.rt().block_on(process_segments(std::move(s), ps, h, env.state(), c.buffer_size));
      const auto cached = env.rt().block_on(h->processed_cache->get_all_segments());
      std::set<std::string> seen;
      for (const auto& seg : cached) EXPECT_TRUE(seen.insert(seg.name).second) << "name given twice: " << seg.name;
      const auto& last = cached.back();
      ASSERT_TRUE(last.start.has_value());
      EXPECT_LE(*last.start, clock - step);  // whole when it arrived
      if (last_start) EXPECT_GE(*last.start, *last_start);
      last_start = last.start;
      auto plain = processed_segment_name("rate", *last.start, last.duration_ms);
      plain.resize(plain.size() - 3);
      EXPECT_TRUE(last.name.starts_with(plain)) << last.name << " for " << plain;
      EXPECT_EQ(last.pdt, last.start);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Raw segment names are upstream URIs that may hold a user and password: the pipeline's
// log lines show them masked, on every path a name is logged on.
TEST(PipelineTest, UpstreamNamesAreLoggedMasked) {
  ChannelEnv env;
  pelorin::test::CapturedLogs logs;
  auto h = env.add_channel(channel_config("masked"));
  auto ps = make_pipeline_state(h, h->config());
  ps->last_segment_order = 0;
  const auto ts = ts_bytes();
  auto seg = [&](std::int64_t order, std::size_t bytes = 0) {
    auto s = make_segment(ts, {order, bytes});
    s.name = fmt::format("https://user:s3cret-pw@origin.example/live/seg{}.ts", order);
    return s;
  };
  for (auto [order, bytes] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {1, 0}, {6, 0}, {2, 0}, {1, 0}, {9, 0}, {10, 0}, {11, 0}}) {
    env.rt().block_on(process_segments(seg(order, bytes), ps, h, env.state(), 2));
  }
  for (int i = 0; i < 6; ++i) env.rt().block_on(process_segments(seg(12, 10), ps, h, env.state(), 30));
  std::size_t named = 0;
  for (const auto& l : logs.texts()) {
    EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
    if (l.find("https://user:***@origin.example/live/seg") != std::string::npos) ++named;
  }
  EXPECT_GT(named, 5u);
  EXPECT_TRUE(logs.contains("from queue"));
  EXPECT_TRUE(logs.contains("Segment history ["));
}

TEST(PipelineTest, ZeroDurationLeavesBitrateAbsentAndSamplesAreBounded) {
  ChannelEnv env(200);
  auto h = env.add_channel(channel_config("zero"));
  auto ps = make_pipeline_state(h, h->config());
  ps->last_segment_order = 0;
  const auto ts = ts_bytes();
  config::Segment s{"z.ts", ts, 1, 0, true, std::nullopt};
  env.rt().block_on(process_segments(s, ps, h, env.state(), 200));
  EXPECT_FALSE(ps->stats.bitrate_kbps.has_value());
  for (std::int64_t o = 2; o <= 101; ++o) {
    config::Segment t{"z.ts", ts, o, 1000, true, std::nullopt};
    env.rt().block_on(process_segments(t, ps, h, env.state(), 200));
  }
  EXPECT_EQ(ps->bitrate_samples.size(), 51u);
  EXPECT_TRUE(ps->stats.bitrate_kbps.has_value());
}

TEST(PipelineTest, EveryTenthQueuedSegmentPublishesStreamInformation) {
  ChannelEnv env;
  auto h = env.add_channel(channel_config("info"));
  auto ps = make_pipeline_state(h, h->config());
  ps->last_segment_order = 0;
  const auto ts = ts_bytes({.duration_seconds = 1.0, .video_size = "640x360", .audio_languages = {"eng", "deu"}});
  for (std::int64_t o = 1; o <= 9; ++o) {
    env.rt().block_on(process_segments(config::Segment{"s.ts", ts, o, 1000, true, std::nullopt}, ps, h, env.state(), 30));
  }
  EXPECT_FALSE(h->stream_info_rx.borrow().has_value());
  env.rt().block_on(process_segments(config::Segment{"s.ts", ts, 10, 1000, true, std::nullopt}, ps, h, env.state(), 30));
  auto info = h->stream_info_rx.borrow();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->resolution, "640x360");
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->audio_tracks, (std::vector<std::string>{"eng", "deu"}));
  bool with_info = false;
  for (const auto& m : env.stats_messages()) with_info |= m.stream_info.has_value();
  EXPECT_TRUE(with_info);
}

TEST(StreamInfoTest, TwoLanguageFile) {
  const auto ts = ts_bytes({.duration_seconds = 1.0, .video_size = "1280x720", .frame_rate = 50, .gop_frames = 50,
                            .audio_languages = {"eng", "deu"}});
  auto info = extract_stream_info({config::Segment{"two.ts", ts, 1, 1000, true, std::nullopt}});
  EXPECT_EQ(info.resolution, "1280x720");
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_EQ(info.frame_rate, "50.00");
  EXPECT_EQ(info.audio_codec, "aac");
  EXPECT_EQ(info.audio_tracks, (std::vector<std::string>{"eng", "deu"}));
  ASSERT_EQ(info.audio_bitrates.size(), 2u);
}

TEST(StreamInfoTest, UntaggedVideoOnlyAndUnreadableInputs) {
  auto untagged = extract_stream_info(
      {config::Segment{"u.ts", ts_bytes({.duration_seconds = 1.0, .audio_languages = {"", ""}}), 1, 1000, true, {}}});
  EXPECT_EQ(untagged.audio_tracks, (std::vector<std::string>{"aud_0", "aud_1"}));

  auto video_only =
      extract_stream_info({config::Segment{"v.ts", ts_bytes({.duration_seconds = 1.0, .audio_languages = {}}), 1, 1000, true, {}}});
  EXPECT_EQ(video_only.video_codec, "h264");
  EXPECT_EQ(video_only.audio_codec, "Unknown");
  EXPECT_TRUE(video_only.audio_tracks.empty());

  // Garbage, and a playlist that would make a careless demuxer read other files.
  for (std::string body : {std::string(4000, 'x'), std::string("#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n")}) {
    auto info = extract_stream_info({config::Segment{"bad.ts", config::Bytes::copy_of(std::string_view(body)), 1, 1000, true, {}}});
    EXPECT_EQ(info, (StreamInfo{"0x0", "--", "--", {"--"}, {"--"}, "0"}));
  }
}

TEST(StreamInfoTest, BitrateTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {96, "96bps"}, {999, "999bps"}, {1000, "1k"}, {1999, "1k"}, {128000, "128k"},
      {192000, "192k"}, {1000000, "1.0M"}, {1500000, "1.5M"}, {2340000, "2.3M"}};
  for (const auto& [bps, text] : cases) EXPECT_EQ(format_bitrate(bps), text) << bps;
}

}  // namespace
}  // namespace pelorin::channel::test
