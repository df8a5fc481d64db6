// Channel statistics: the status record built from the processed cache, the
// merge rules, the inactivity stop of an "on_request" channel, and a statistics
// loop that survives a burst of messages.
#include <functional>
#include <regex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "channel/runner.hpp"
#include "channel_env.hpp"

namespace pelorin::channel::test {
namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<StreamCacheEntry> cache_entry(ChannelEnv& env, const std::string& name) {
  auto guard = env.rt().block_on(env.state()->stream_cache->lock.read());
  auto it = env.state()->stream_cache->value.find(name);
  return it == env.state()->stream_cache->value.end() ? nullptr : it->second;
}

TEST(StatsTest, StatusRecordFromTheProcessedCache) {
  ChannelEnv env;
  auto h = env.add_channel(channel_config("rec"));
  const auto ts = ts_bytes();
  const auto t0 = std::chrono::system_clock::now();
  env.rt().block_on(h->processed_cache->add_segment({"a", ts, 3, 2000, true, t0}));
  env.rt().block_on(h->processed_cache->add_segment({"b", ts, 4, 1500, false, t0}));
  env.rt().block_on(h->processed_cache->add_segment({"c", ts, 7, 1000, true, std::nullopt}));

  StreamStats in;
  in.incoming_traffic = 5000;
  in.bitrate_kbps = 1234.5;
  in.last_update_time = unix_now();
  env.rt().block_on(handle_stats_update(in, "rec", std::nullopt, env.state()));
  auto e = cache_entry(env, "rec");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->segment_count, 3u);
  EXPECT_EQ(e->segments, (std::vector<std::int64_t>{3, 4, 7}));
  EXPECT_EQ(e->gaps, (std::vector<std::int64_t>{5, 6}));
  EXPECT_DOUBLE_EQ(e->buffer_duration, 3.0);
  EXPECT_EQ(e->segment_timestamps.size(), 1u);
  EXPECT_EQ(e->connection_status, "active");
  EXPECT_EQ(e->incoming_traffic, 5000u);
  EXPECT_DOUBLE_EQ(e->bitrate_kbps, 1234.5);
  EXPECT_EQ(e->buffer_size, 30u);
  EXPECT_EQ(e->source_count, 1u);
  EXPECT_TRUE(e->uptime_start.has_value());

  // Zero leaves the stored value, a smaller non-zero value leaves the larger one.
  for (std::uint64_t v : {0u, 100u}) {
    StreamStats less;
    less.incoming_traffic = v;
    env.rt().block_on(handle_stats_update(less, "rec", std::nullopt, env.state()));
    EXPECT_EQ(cache_entry(env, "rec")->incoming_traffic, 5000u);
  }

  // A single segment has no gaps; an empty listing gives nothing at all.
  env.rt().block_on(h->processed_cache->clear());
  env.rt().block_on(handle_stats_update(std::nullopt, "rec", std::nullopt, env.state()));
  e = cache_entry(env, "rec");
  EXPECT_EQ(e->segment_count, 0u);
  EXPECT_TRUE(e->gaps.empty());
  EXPECT_DOUBLE_EQ(e->buffer_duration, 0.0);
  EXPECT_EQ(e->connection_status, "inactive");

  // A message for a channel that does not run is dropped.
  env.rt().block_on(handle_stats_update(in, "gone", std::nullopt, env.state()));
  EXPECT_FALSE(cache_entry(env, "gone"));
}

bool run_idle_case(const std::string& status, std::int64_t idle_seconds, std::uint32_t viewers, const std::string& name,
                   bool stopped, const std::function<bool()>& same_second);

TEST(StatsTest, InactivityStopOfOnRequestChannels) {
  struct Case {
    const char* what;
    std::string status;
    std::int64_t idle_seconds;  // since the last active session
    std::uint32_t viewers;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"idle past the timeout", "on_request", 61, 0, true},
      {"idle exactly the timeout", "on_request", 60, 0, false},
      {"idle within the timeout", "on_request", 50, 0, false},
      {"a viewer keeps it", "on_request", 300, 1, false},
      {"always_active is never stopped", "always_active", 300, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The check reads the clock itself in whole seconds: a case whose run straddled a
    // second boundary is run again, so the 60 s boundary is really the one tested.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 10) << "every run straddled a second boundary";
      const auto second = unix_now();
      if (run_idle_case(c.status, c.idle_seconds, c.viewers, fmt::format("idle{}", n++), c.stopped,
                        [&] { return unix_now() == second; }))
        break;
    }
  }
}

// One inactivity case on a fresh environment; false (nothing checked) when `same_second`
// says the clock moved on during the run.
bool run_idle_case(const std::string& status, std::int64_t idle_seconds, std::uint32_t viewers, const std::string& name,
                   bool stopped, const std::function<bool()>& same_second) {
  {
    ChannelEnv env(30, 60);
    auto cfg = channel_config(name);
    cfg.status = status;
    auto h = env.add_channel(cfg);
    h->stop_tx.send(false);  // as if a supervisor ran it
    StreamStats s;
    s.last_active_session_time = unix_now() - idle_seconds;
    h->stream_stats_tx.send(s);
    active_viewer_counts().add(name, viewers);
    env.rt().block_on(handle_stats_update(std::nullopt, name, std::nullopt, env.state()));
    active_viewer_counts().add(name, -static_cast<std::int64_t>(viewers));
    if (!same_second()) return false;
    EXPECT_EQ(h->stop_rx.borrow(), stopped);
    auto rows = env.stream_rows();
    bool logged = false;
    for (const auto& r : rows) logged |= r.starts_with("SYSTEM INFO Stopped on_request stream " + name);
    EXPECT_EQ(logged, stopped);
    if (viewers > 0) {
      EXPECT_EQ(h->stream_stats_rx.borrow().viewers, viewers);
    }
  }
  return true;
}

TEST(StatsTest, LoopSurvivesABurstOfMessages) {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  lines->set_pattern("%v");
  auto logger = spdlog::default_logger();
  logger->sinks().push_back(lines);
  ChannelEnv env;
  auto h = env.add_channel(channel_config("burst"));
  auto loop = runtime::spawn(env.rt().executor(), stats_loop(env.state()), "stats_loop");
  std::this_thread::sleep_for(100ms);
  {
    // The loop blocks on the cache lock at the first message of a running channel,
    // so the rest of the burst overflows the channel: a lag, for certain.
    auto held = env.rt().block_on(env.state()->stream_cache->lock.write());
    for (int i = 0; i < 5000; ++i) {
      StreamStats s;
      s.incoming_traffic = 10;
      env.state()->stats_tx->send(StatsMessage{s, "burst", std::nullopt});
    }
  }
  StreamStats last;
  last.incoming_traffic = 777;
  ASSERT_TRUE(env.wait_until(
      [&] {
        env.state()->stats_tx->send(StatsMessage{last, "burst", std::nullopt});
        auto e = cache_entry(env, "burst");
        return e && e->incoming_traffic == 777;
      },
      10s));
  EXPECT_FALSE(loop.is_finished());
  loop.abort();
  EXPECT_TRUE(env.rt().block_on(loop.join_for(5s)).has_value());
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
  const auto logged = lines->last_formatted();
  const std::regex lag(R"(Stats channel lagged: ([1-9][0-9]*) messages skipped\s*)");
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return std::regex_match(l, lag); }))
      << "no lag was reported, so the burst never overflowed the channel";
}

}  // namespace
}  // namespace pelorin::channel::test
