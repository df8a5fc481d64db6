// The supervisor's life: start, stop and restart (on the same or a fresh handle)
// leave exactly one run, and a stop is acknowledged only once the run has ended.
#include "channel/runner.hpp"
#include "channel_env.hpp"
#include "harness/live_sources.hpp"
#include "harness/log_capture.hpp"

namespace pelorin::channel::test {
namespace {

// Nothing listens on this loopback port: the fetcher keeps failing, the channel keeps running.
const std::string kDeadSource = "hls://127.0.0.1:9/live/index.m3u8";

bool running(const std::shared_ptr<StreamHandle>& h) { return !h->stop_rx.borrow() && h->run->running(); }

TEST(RunnerTest, StartStopRestartLeavesExactlyOneRun) {
  ChannelEnv env;
  const std::string name = "cycle";
  auto h = env.add_channel(channel_config(name, {kDeadSource}));
  ASSERT_TRUE(h->stop_rx.borrow());
  const auto base = live_supervisor_count();

  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));
  ASSERT_TRUE(env.wait_until([&] { return running(h) && has_fetch_task(name); }, 5s));
  // A second start of a running channel changes nothing.
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live_supervisor_count(), base + 1);

  // Restart without waiting: the new start waits for the old run's end.
  for (int i = 0; i < 4; ++i) {
    const auto gen = h->run->generation();
    h->stop_tx.send(true);
    ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));
    ASSERT_TRUE(env.wait_until([&] { return running(h) && h->run->generation() == gen + 1; }, 15s)) << i;
    EXPECT_EQ(live_supervisor_count(), base + 1) << i;
  }
  // Restart on a fresh handle, as the admin restart does.
  h->stop_tx.send(true);
  auto fresh = env.add_channel(channel_config(name, {kDeadSource}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));
  ASSERT_TRUE(env.wait_until([&] { return !fresh->stop_rx.borrow() && h->stop_rx.borrow(); }, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(live_supervisor_count(), base + 1);
  EXPECT_TRUE(h->stop_rx.borrow()) << "the old run must not start again or stop the new one";
  EXPECT_FALSE(fresh->stop_rx.borrow());
  EXPECT_TRUE(has_fetch_task(name));

  // The stop is acknowledged once the run has really ended.
  EXPECT_TRUE(env.rt().block_on(stop_and_wait(fresh, 15s)));
  EXPECT_EQ(live_supervisor_count(), base);
  EXPECT_FALSE(has_fetch_task(name));
  EXPECT_TRUE(fresh->stop_rx.borrow());
  EXPECT_FALSE(fresh->run->running());
}

TEST(RunnerTest, EarlyEndsLeaveTheChannelStopped) {
  ChannelEnv env;
  const auto base = live_supervisor_count();
  auto inactive_cfg = channel_config("inactive", {kDeadSource});
  inactive_cfg.is_active = false;
  auto inactive = env.add_channel(inactive_cfg);
  auto empty = env.add_channel(channel_config("nosrc", {}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "inactive"));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "nosrc"));
  EXPECT_FALSE(spawn_run_stream(env.rt().executor(), env.state(), "absent"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(inactive->stop_rx.borrow());
  EXPECT_TRUE(empty->stop_rx.borrow());
  EXPECT_FALSE(empty->run->running());
  EXPECT_EQ(live_supervisor_count(), base);
}

TEST(RunnerTest, UnknownSchemeStartsNoFetcherButStops) {
  ChannelEnv env;
  auto h = env.add_channel(channel_config("plainhttp", {"http://127.0.0.1:9/index.m3u8"}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "plainhttp"));
  ASSERT_TRUE(env.wait_until([&] { return running(h); }, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(has_fetch_task("plainhttp"));
  EXPECT_TRUE(env.rt().block_on(stop_and_wait(h, 10s)));
}

TEST(RunnerTest, SchemesPickTheFetcher) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hls://h/x.m3u8", "Some(HLS)"},     {"hlss://h/x.m3u8", "Some(HLS)"},
      {"tshttp://h/s.ts", "Some(MPEGTS)"}, {"tshttps://h/s.ts", "Some(MPEGTS)"},
      {"dash://h/m.mpd", "Some(DASH)"},    {"dashs://h/m.mpd", "Some(DASH)"},
      {"HLS://h/x.m3u8", "None"},          {"http://h/x.m3u8", "None"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(protocol_text(protocol_for_url(url)), text) << url;
}

// Several first viewers of a stopped on_request channel start it at once: one run, and
// every other start is a duplicate that gives up at once, never after a long wait.
TEST(RunnerTest, SimultaneousStartsOfAStoppedChannelMakeOneRun) {
  ChannelEnv env;
  pelorin::test::CapturedLogs logs;
  const std::string name = "crowd";
  auto cfg = channel_config(name, {kDeadSource});
  cfg.status = "on_request";
  auto h = env.add_channel(cfg);
  const auto base = live_supervisor_count();

  // A start that read the stop signal just before another start took the channel: it
  // finds the channel held while still marked stopped, then sees it marked running.
  auto taken = h->run->try_claim();
  ASSERT_TRUE(taken);
  auto late = runtime::spawn(env.rt().executor(), run_stream(name, env.state(), h->stop_tx.subscribe()), "late start");
  ASSERT_TRUE(env.wait_until([&] { return logs.contains("Stream crowd is stopped (stop_signal = true)"); }, 5s));
  h->stop_tx.send(false);
  ASSERT_TRUE(env.rt().block_on(late.join_for(5s)).has_value()) << "the duplicate start waited for the other run";
  EXPECT_EQ(logs.count("Stream crowd is already running (stop_signal = false). Aborting duplicate run_stream."), 1u);
  EXPECT_FALSE(logs.contains("did not end within"));
  EXPECT_EQ(live_supervisor_count(), base);
  EXPECT_FALSE(has_fetch_task(name));
  h->stop_tx.send(true);
  h->run->release(*taken);

  // Eight starts at once.
  std::vector<runtime::TaskHandle<void>> starts;
  for (int i = 0; i < 8; ++i)
    starts.push_back(
        runtime::spawn(env.rt().executor(), run_stream(name, env.state(), h->stop_tx.subscribe()), "start"));
  ASSERT_TRUE(env.wait_until([&] { return running(h) && has_fetch_task(name); }, 5s));
  std::size_t ended = 0;
  for (auto& t : starts)
    if (env.rt().block_on(t.join_for(3s))) ++ended;
  EXPECT_EQ(ended, 7u) << "every start but the running one ends at once";
  EXPECT_EQ(live_supervisor_count(), base + 1);
  EXPECT_EQ(logs.count("Aborting duplicate run_stream."), 1u + 7u);
  EXPECT_FALSE(logs.contains("did not end within"));
  EXPECT_EQ(logs.count("Starting stream manager for crowd"), 1u);
  EXPECT_TRUE(env.rt().block_on(stop_and_wait(h, 15s)));
  EXPECT_EQ(live_supervisor_count(), base);
}

// A handle registered over one whose run is going (as the start-up's load of channels.json
// does after the admin API has started a channel) ends that run: nothing else would ever stop it.
TEST(RunnerTest, RegisteringOverARunningHandleEndsItsRun) {
  ChannelEnv env;
  const std::string name = "taken";
  auto first = env.add_channel(channel_config(name, {kDeadSource}));
  const auto base = live_supervisor_count();
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));
  ASSERT_TRUE(env.wait_until([&] { return running(first); }, 5s));

  auto second = env.rt().block_on(StreamHandle::create(channel_config(name, {kDeadSource})));
  second->stop_tx.send(true);
  register_handle(*env.state()->streams, name, second);
  EXPECT_TRUE(env.wait_until([&] { return !first->run->running() && live_supervisor_count() == base; }, 15s));
  EXPECT_EQ(*env.state()->streams->get(name), second);
  // Registering the same handle again stops nothing.
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), name));
  ASSERT_TRUE(env.wait_until([&] { return running(second); }, 5s));
  register_handle(*env.state()->streams, name, second);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(second));
  EXPECT_TRUE(env.rt().block_on(stop_and_wait(second, 15s)));
}

// The stream manager ends on either of its two receivers of the stop signal, and says which.
TEST(RunnerTest, ManagerEndsOnThePipelineStopReceiver) {
  ChannelEnv env;
  pelorin::test::CapturedLogs logs;
  auto h = env.add_channel(channel_config("mgr", {kDeadSource}));
  h->stop_tx.send(false);
  auto ps = make_pipeline_state(h, h->config_rx.borrow());
  // The pipeline state's receiver, fed here on its own, as a stop that reached it first.
  auto [pipeline_stop, pipeline_rx] = runtime::make_watch(false);
  ps->stop_rx = std::move(pipeline_rx);
  auto [command_tx, command_rx] = runtime::make_channel<ManagerCommand>(10);
  auto manager = runtime::spawn(env.rt().executor(), manage_stream(ps, h, env.state(), std::move(command_rx)), "mgr");
  ASSERT_TRUE(env.wait_until([&] { return logs.contains("Starting stream manager for mgr"); }, 5s));
  std::this_thread::sleep_for(250ms);
  pipeline_stop.send(true);
  ASSERT_TRUE(env.rt().block_on(manager.join_for(5s)).has_value());
  EXPECT_EQ(logs.count("Received stop signal for stream mgr"), 1u);
  EXPECT_FALSE(logs.contains("Received stop signal in manage_stream for mgr"));
  EXPECT_TRUE(logs.contains("Stream manager for mgr stopped"));

  // Its own receiver: the channel's stop signal.
  auto ps2 = make_pipeline_state(h, h->config_rx.borrow());
  auto [pipeline_stop2, pipeline_rx2] = runtime::make_watch(false);
  ps2->stop_rx = std::move(pipeline_rx2);
  auto [command_tx2, command_rx2] = runtime::make_channel<ManagerCommand>(10);
  auto manager2 = runtime::spawn(env.rt().executor(), manage_stream(ps2, h, env.state(), std::move(command_rx2)), "mgr2");
  std::this_thread::sleep_for(250ms);
  h->stop_tx.send(true);
  ASSERT_TRUE(env.rt().block_on(manager2.join_for(5s)).has_value());
  EXPECT_EQ(logs.count("Received stop signal in manage_stream for mgr"), 1u);
  EXPECT_EQ(logs.count("Received stop signal for stream mgr"), 1u);
}

TEST(RunnerTest, LiveHlsSourceEndToEnd) {
  pelorin::test::LiveHlsSource source({.media = {.video_size = "320x240"}, .segment_seconds = 1.0});
  ASSERT_TRUE(source.wait_ready(2));
  ChannelEnv env;
  auto h = env.add_channel(channel_config("live", {source.channel_url()}));
  auto loop = runtime::spawn(env.rt().executor(), stats_loop(env.state()), "stats_loop");
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "live"));
  ASSERT_TRUE(env.wait_until(
      [&] { return env.rt().block_on(h->processed_cache->get_segments()).size() >= 3; }, 30s));
  auto segs = env.rt().block_on(h->processed_cache->get_segments());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_TRUE(segs[i].name.starts_with("live/")) << segs[i].name;
    EXPECT_TRUE(segs[i].name.ends_with(".ts"));
    if (i > 0) {
      EXPECT_GT(segs[i].order, segs[i - 1].order);
    }
  }
  ASSERT_TRUE(env.wait_until(
      [&] {
        auto guard = env.rt().block_on(env.state()->stream_cache->lock.read());
        auto it = env.state()->stream_cache->value.find("live");
        return it != env.state()->stream_cache->value.end() && it->second->connection_status == "active" &&
               it->second->segment_count >= 3;
      },
      15s));
  EXPECT_TRUE(env.rt().block_on(stop_and_wait(h, 15s)));
  EXPECT_TRUE(env.rt().block_on(h->processed_cache->get_segments()).empty());
  EXPECT_TRUE(env.rt().block_on(h->raw_cache->get_all_segments()).empty());
  EXPECT_FALSE(has_fetch_task("live"));
  loop.abort();
  EXPECT_TRUE(env.rt().block_on(loop.join_for(5s)).has_value());
}

}  // namespace
}  // namespace pelorin::channel::test
