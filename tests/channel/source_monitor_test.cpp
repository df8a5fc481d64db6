// The source monitors: which source a channel moves to after failures, how it
// finds its way back to the first source, and that both monitors end with their
// channel. The monitors are fed status updates by hand here; the last tests run
// whole channels against live loopback sources.
#include <atomic>
#include <thread>
#include <list>

#include "channel/runner.hpp"
#include "channel/source_monitor.hpp"
#include "e2e_support.hpp"
#include "config/test_support.hpp"
#include "harness/fake_http.hpp"
#include "harness/live_sources.hpp"
#include "harness/wait.hpp"
#include "switchable_hls.hpp"

namespace pelorin::channel::test {
namespace {

using pelorin::config::testing::LogCapture;
using pelorin::test::eventually;
using pelorin::test::Reply;

const SourceMonitorTimings kFast{.primary_first_wait = 200ms, .primary_check_period = 300ms,
                                 .primary_check_limit = 1s};
// A primary monitor that would not check within any test's life.
const SourceMonitorTimings kNeverChecks{.primary_first_wait = 1h, .primary_check_period = 1h,
                                        .primary_check_limit = 1s};

std::vector<std::string> urls(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("hls://127.0.0.1:9/src{}/index.m3u8", i));
  return out;
}

// One channel marked running, with an availability monitor reading updates the test sends.
class MonitorRig {
 public:
  MonitorRig(ChannelEnv& env, std::string name, std::vector<std::string> sources, std::uint64_t active = 0,
             SourceMonitorTimings timings = kNeverChecks)
      : env_(env), name_(std::move(name)), tx_(std::in_place, 16) {
    auto cfg = channel_config(name_, std::move(sources));
    cfg.active_source_index = active;
    handle = env.add_channel(cfg);
    handle->stop_tx.send(false);
    task = runtime::spawn(env.rt().executor(),
                          run_source_availability_monitor(handle, env.state(), tx_->subscribe(), timings),
                          "monitor " + name_);
  }

  // Sends updates and waits until the monitor has taken each of them.
  void feed(LogCapture& logs, const std::vector<std::pair<std::size_t, bool>>& updates) {
    for (const auto& u : updates) {
      tx_->send(u);
      ++sent_;
    }
    const auto seen = [&] { return logs.count(fmt::format("Received source status update for {}:", name_)) >= sent_; };
    ASSERT_TRUE(eventually(seen, 5s)) << name_;
  }
  // The monitor has taken its starting list.
  void wait_started(LogCapture& logs) {
    const auto line = "Started source availability monitor for stream: " + name_;
    ASSERT_TRUE(eventually([&] { return logs.contains(line); }, 5s)) << name_;
  }
  std::uint64_t active() const { return handle->config_rx.borrow().active_source_index; }
  std::uint64_t version() const { return handle->config_rx.version(); }
  bool ended() const { return task.is_finished(); }
  void close_status_channel() { tx_.reset(); }

  std::shared_ptr<StreamHandle> handle;
  runtime::TaskHandle<void> task;

 private:
  ChannelEnv& env_;
  std::string name_;
  std::optional<ingest::SourceStatusSender> tx_;
  std::size_t sent_ = 0;
};

// A channel marked running on its backup (position 1), with a primary monitor checking `first`.
struct PrimaryRun {
  std::shared_ptr<StreamHandle> handle;
  runtime::Receiver<bool> restore_rx;
  runtime::TaskHandle<void> task;
};

PrimaryRun start_primary(ChannelEnv& env, const std::string& name, const std::string& first,
                         SourceMonitorTimings timings) {
  auto cfg = channel_config(name, {first, "hls://127.0.0.1:9/backup.m3u8"});
  cfg.active_source_index = 1;
  PrimaryRun r;
  r.handle = env.add_channel(cfg);
  r.handle->stop_tx.send(false);
  auto restore = runtime::make_channel<bool>(1);
  r.restore_rx = std::move(restore.second);
  r.task = runtime::spawn(env.rt().executor(),
                          run_primary_source_monitor(first, name, r.handle, env.state(), std::move(restore.first),
                                                     timings),
                          name);
  return r;
}

struct SwitchCase {
  std::string label;
  std::size_t sources;
  std::uint64_t active;
  std::vector<std::pair<std::size_t, bool>> updates;
  std::uint64_t expected;  // active index afterwards
};

TEST(SourceMonitor, ChoosesTheLowestAvailableOtherSourceAfterThreeFailures) {
  LogCapture logs;
  ChannelEnv env;
  const std::vector<SwitchCase> cases = {
      {"two failures", 3, 0, {{0, false}, {0, false}}, 0},
      {"three failures", 3, 0, {{0, false}, {0, false}, {0, false}}, 1},
      {"a success resets the count", 3, 0, {{0, false}, {0, false}, {0, true}, {0, false}, {0, false}}, 0},
      {"from the last source back to the first", 3, 2, {{2, false}, {2, false}, {2, false}}, 0},
      {"a failed first source is passed over", 3, 2, {{0, false}, {2, false}, {2, false}, {2, false}}, 1},
      {"a source that recovered counts again", 3, 2, {{0, false}, {0, true}, {2, false}, {2, false}, {2, false}}, 0},
      {"failures of another source change nothing", 2, 0, {{1, false}, {1, false}, {1, false}, {1, false}}, 0},
      {"updates beyond the list change no entry", 2, 0, {{5, false}, {5, false}, {5, false}}, 0},
      {"nowhere to go", 2, 0, {{1, false}, {0, false}, {0, false}, {0, false}, {0, false}}, 0},
      {"one source only", 1, 0, {{0, false}, {0, false}, {0, false}, {0, false}}, 0},
  };
  std::list<MonitorRig> rigs;
  for (std::size_t i = 0; i < cases.size(); ++i)
    rigs.emplace_back(env, fmt::format("pick{}", i), urls(cases[i].sources), cases[i].active);
  auto rig = rigs.begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rig->feed(logs, c.updates);
    EXPECT_EQ(rig->active(), c.expected);
    ++rig;
  }
  // Every failure beyond the third of a source with nowhere to go repeats the warning.
  EXPECT_EQ(logs.count("No available sources to switch to for stream pick8"), 2u);
  EXPECT_EQ(logs.count("No available sources to switch to for stream pick9"), 2u);
  const auto rows = env.stream_rows_of("pick1");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 2),
            (std::vector<std::string>{"DEBUG Started source availability monitor",
                                      "INFO Switched to alternative source 1: hls://127.0.0.1:9/src1/index.m3u8"}));
  EXPECT_TRUE(logs.contains("Switching stream pick1 from source 0 to source 1"));
  EXPECT_TRUE(logs.contains("No need to launch primary monitor for stream pick3: already on primary source"));
  // The switch changes the index only; the list and everything else stay as they were.
  const auto pick1 = std::next(rigs.begin())->handle->config_rx.borrow();
  EXPECT_EQ(pick1.source_urls, urls(3));
  EXPECT_EQ(pick1.title, "Test pick1");
  EXPECT_TRUE(pick1.is_active);
  for (auto& r : rigs) r.handle->stop_tx.send(true);
  for (auto& r : rigs) EXPECT_TRUE(env.rt().block_on(r.task.join_for(5s)).has_value());
}

TEST(SourceMonitor, OldFailuresOfTheFirstSourceStandAfterASwitchBack) {
  LogCapture logs;
  ChannelEnv env;
  MonitorRig rig(env, "flap", urls(2));
  rig.feed(logs, {{0, false}, {0, false}, {0, false}});
  ASSERT_EQ(rig.active(), 1u);
  // Someone sets the channel back on its first source; the next update about any
  // source finds the first source's three failures still on record.
  rig.handle->config_tx.send_modify([](config::StreamConfig& c) { c.active_source_index = 0; });
  rig.feed(logs, {{1, true}});
  EXPECT_EQ(rig.active(), 1u);
  // An update beyond the list also leads to the check.
  rig.handle->config_tx.send_modify([](config::StreamConfig& c) { c.active_source_index = 0; });
  rig.feed(logs, {{9, true}});
  EXPECT_EQ(rig.active(), 1u);
  // A success of the first source clears its record.
  rig.handle->config_tx.send_modify([](config::StreamConfig& c) { c.active_source_index = 0; });
  rig.feed(logs, {{0, true}, {1, true}, {0, false}});
  EXPECT_EQ(rig.active(), 0u);
  rig.handle->stop_tx.send(true);
  EXPECT_TRUE(env.rt().block_on(rig.task.join_for(5s)).has_value());
}

TEST(SourceMonitor, BrokenIndexOrListChangesNothing) {
  LogCapture logs;
  ChannelEnv env;
  // The index points past the list: reported once, never used.
  MonitorRig outside(env, "outside", urls(2), 5);
  outside.feed(logs, {{0, false}, {0, false}, {0, false}, {1, false}, {1, false}, {1, false}, {5, false}});
  EXPECT_EQ(outside.active(), 5u);
  EXPECT_EQ(logs.count("Active source index 5 of stream outside is outside its 2 monitored sources"), 1u);

  // The list shrank while the monitor ran: the chosen source no longer exists.
  MonitorRig shrunk(env, "shrunk", urls(3));
  shrunk.wait_started(logs);
  shrunk.handle->config_tx.send_modify([](config::StreamConfig& c) { c.source_urls.resize(1); });
  const auto before = shrunk.version();
  shrunk.feed(logs, {{0, false}, {0, false}, {0, false}});
  EXPECT_EQ(shrunk.active(), 0u);
  EXPECT_EQ(shrunk.version(), before);
  EXPECT_TRUE(logs.contains("Cannot switch stream shrunk to source 1: its list now holds 1 sources"));

  // Emptied list: nothing to switch to, nothing published.
  MonitorRig emptied(env, "emptied", urls(2));
  emptied.wait_started(logs);
  emptied.handle->config_tx.send_modify([](config::StreamConfig& c) { c.source_urls.clear(); });
  const auto version = emptied.version();
  emptied.feed(logs, {{0, false}, {0, false}, {0, false}, {0, false}});
  EXPECT_EQ(emptied.version(), version);
  for (auto* r : {&outside, &shrunk, &emptied}) r->handle->stop_tx.send(true);
  for (auto* r : {&outside, &shrunk, &emptied}) EXPECT_TRUE(env.rt().block_on(r->task.join_for(5s)).has_value());
}

TEST(SourceMonitor, FallingBehindIsReportedAndReadingGoesOn) {
  LogCapture logs;
  ChannelEnv env;
  auto cfg = channel_config("lagged", urls(2));
  auto h = env.add_channel(cfg);
  h->stop_tx.send(false);
  ingest::SourceStatusSender tx(16);
  auto rx = tx.subscribe();
  // Twenty updates before the monitor reads any: the four oldest are lost.
  for (int i = 0; i < 17; ++i) tx.send({0, true});
  for (int i = 0; i < 3; ++i) tx.send({0, false});
  auto task = runtime::spawn(env.rt().executor(),
                             run_source_availability_monitor(h, env.state(), std::move(rx), kNeverChecks), "lagged");
  ASSERT_TRUE(eventually([&] { return h->config_rx.borrow().active_source_index == 1; }, 5s));
  EXPECT_TRUE(logs.contains("Source availability monitor for stream lagged fell behind and missed 4 status updates"));
  EXPECT_EQ(logs.count("Received source status update for lagged:"), 16u);
  EXPECT_FALSE(task.is_finished());
  h->stop_tx.send(true);
  EXPECT_TRUE(env.rt().block_on(task.join_for(5s)).has_value());
}

TEST(SourceMonitor, BothMonitorsEndWithTheChannel) {
  LogCapture logs;
  ChannelEnv env;
  const auto base_primary = live_primary_monitor_count();

  // Stopped channel: the availability monitor ends and takes its primary monitor along.
  MonitorRig stopped(env, "stopped", urls(2));
  stopped.feed(logs, {{0, false}, {0, false}, {0, false}});
  ASSERT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary + 1; }, 5s));
  stopped.handle->stop_tx.send(true);
  ASSERT_TRUE(env.rt().block_on(stopped.task.join_for(5s)).has_value());
  EXPECT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary; }, 5s));
  // Started again while on that backup: the new run has its primary monitor at once,
  // and it ends with that run too.
  ASSERT_EQ(stopped.active(), 1u);
  stopped.handle->stop_tx.send(false);
  ingest::SourceStatusSender again(16);
  auto rerun = runtime::spawn(env.rt().executor(),
                              run_source_availability_monitor(stopped.handle, env.state(), again.subscribe(),
                                                              kNeverChecks),
                              "rerun");
  EXPECT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary + 1; }, 5s));
  stopped.handle->stop_tx.send(true);
  ASSERT_TRUE(env.rt().block_on(rerun.join_for(5s)).has_value());
  EXPECT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary; }, 5s));

  // Every sender of the status channel gone: the run is over.
  MonitorRig closed(env, "closed", urls(2));
  closed.feed(logs, {{0, false}, {0, false}, {0, false}});
  ASSERT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary + 1; }, 5s));
  closed.close_status_channel();
  ASSERT_TRUE(env.rt().block_on(closed.task.join_for(5s)).has_value());
  EXPECT_TRUE(logs.contains("Source status channel of stream closed closed; ending its source availability monitor"));
  EXPECT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary; }, 5s));
  EXPECT_FALSE(closed.handle->stop_rx.borrow()) << "the monitor ends; it does not stop the channel";

  // A primary monitor alone ends when its channel stops, even in its first wait.
  auto alone = start_primary(env, "alone", urls(2)[0], kNeverChecks);
  auto& h = alone.handle;
  auto& primary = alone.task;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(primary.is_finished());
  h->stop_tx.send(true);
  ASSERT_TRUE(env.rt().block_on(primary.join_for(5s)).has_value());
  EXPECT_TRUE(logs.contains("Primary monitor for stream alone has stopped"));
  EXPECT_EQ(h->config_rx.borrow().active_source_index, 1u);
}

// The first source as the primary monitor sees it, one answer per case.
// A body that reads as an MPEG-TS segment.
std::string ts_like(std::size_t packets = 40) {
  std::string out;
  for (std::size_t i = 0; i < packets; ++i) out += '\x47' + std::string(187, 'v');
  return out;
}

struct PrimaryCase {
  std::string label;
  Reply reply;
  std::string expected_line;  // "{}" stands for the channel name
  bool works;
  Reply segment = Reply::text(200, ts_like(), "video/mp2t");  // the playlist's seg7.ts
};

const std::string kMediaPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2.0,\nseg7.ts\n";
const std::string kEmptyPlaylist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n";
const std::string kMasterPlaylist = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n";

std::string with_name(std::string text, const std::string& name) {
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

TEST(SourceMonitor, PrimaryMonitorChecksTheFirstSource) {
  using Fault = Reply::Fault;
  auto stalled = Reply::text(200, kMediaPlaylist, "application/vnd.apple.mpegurl");
  stalled.fault = Fault::stall_after_headers;
  auto truncated = Reply::text(200, ts_like(), "video/mp2t");
  truncated.fault = Fault::truncate_body;
  const std::vector<PrimaryCase> cases = {
      {"media playlist with a segment", Reply::text(200, kMediaPlaylist), "Primary source playlist segments for {}: 1",
       true},
      {"status 299 counts as success", Reply::text(299, kMediaPlaylist), "Primary source response status for {}: 299",
       true},
      {"media playlist without segments", Reply::text(200, kEmptyPlaylist), "Primary source has no segments for {}",
       false},
      {"master playlist", Reply::text(200, kMasterPlaylist),
       "Failed to parse playlist for primary source {}: not a media playlist", false},
      {"not a playlist", Reply::text(200, "<html></html>"),
       "Failed to parse playlist for primary source {}: not a media playlist", false},
      {"status 300", Reply::text(300, kMediaPlaylist),
       "Primary source check failed for {}: status 300 Multiple Choices", false},
      {"status 404", Reply::text(404, "gone"), "Primary source check failed for {}: status 404 Not Found", false},
      {"body never comes", stalled, "Failed to read bytes from primary source for {}", false},
      {"connection dropped", Reply::fault_reply(Fault::close_immediately), "Failed to check primary source for {}",
       false},
      // The playlist alone does not bring the channel back: its newest segment must come as a fetch takes it.
      {"segment missing", Reply::text(200, kMediaPlaylist),
       "Primary source segment check failed for {}: http://", false, Reply::text(404, "gone")},
      {"segment is a page", Reply::text(200, kMediaPlaylist), "not a media segment", false,
       Reply::text(200, "<html><body>maintenance</body></html>", "text/html")},
      {"segment breaks off", Reply::text(200, kMediaPlaylist), "Primary source segment check failed for {}", false,
       truncated},
  };
  LogCapture logs;
  ChannelEnv env;
  std::vector<std::unique_ptr<pelorin::test::FakeHttpServer>> upstreams;
  std::vector<PrimaryRun> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto upstream = std::make_unique<pelorin::test::FakeHttpServer>();
    upstream->on("GET", "/live/index.m3u8", cases[i].reply);
    upstream->on("GET", "/live/seg7.ts", cases[i].segment);
    const std::string first = pelorin::test::with_scheme(upstream->url("/live/index.m3u8"), "hls");
    runs.push_back(start_primary(env, fmt::format("primary{}", i), first, kFast));
    upstreams.push_back(std::move(upstream));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = runs[i];
    const std::string name = fmt::format("primary{}", i);
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(eventually([&] { return logs.contains(with_name(c.expected_line, name)); }, 10s));
    if (c.works) {
      ASSERT_TRUE(env.rt().block_on(r.task.join_for(5s)).has_value());
      EXPECT_EQ(r.handle->config_rx.borrow().active_source_index, 0u);
      EXPECT_EQ(r.restore_rx.try_recv(), std::optional<bool>(true));
      EXPECT_TRUE(logs.contains(fmt::format("Switched back to primary source for stream {} at URL: hls://", name)));
      EXPECT_EQ(env.stream_rows_of(name).back(),
                "INFO Switched back to primary source at URL: " + r.handle->config_rx.borrow().source_urls[0]);
    } else {
      // It keeps checking on its rhythm and leaves the channel where it is.
      EXPECT_TRUE(eventually([&] { return upstreams[i]->requests_to("/live/index.m3u8").size() >= 3; }, 10s));
      EXPECT_FALSE(r.task.is_finished());
      EXPECT_EQ(r.handle->config_rx.borrow().active_source_index, 1u);
      EXPECT_FALSE(r.restore_rx.try_recv().has_value());
    }
  }
  for (auto& r : runs) r.handle->stop_tx.send(true);
  for (auto& r : runs) EXPECT_TRUE(env.rt().block_on(r.task.join_for(5s)).has_value());
  // The checks are GETs of the plain-HTTP form of the channel URL with the source client's user agent.
  const auto request = upstreams[0]->requests_to("/live/index.m3u8").at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("user-agent"), std::optional<std::string>("hls-stream-server"));
}

TEST(SourceMonitor, PrimaryMonitorFollowsTheConfiguration) {
  LogCapture logs;
  ChannelEnv env;
  pelorin::test::FakeHttpServer old_first;
  pelorin::test::FakeHttpServer new_first;
  old_first.on("GET", "/index.m3u8", Reply::text(404, "gone"));
  new_first.on("GET", "/index.m3u8", Reply::text(200, kMediaPlaylist));
  new_first.on("GET", "/seg7.ts", Reply::text(200, ts_like(), "video/mp2t"));
  const std::string old_url = pelorin::test::with_scheme(old_first.url("/index.m3u8"), "hls");
  const std::string new_url = pelorin::test::with_scheme(new_first.url("/index.m3u8"), "hls");
  // Checks far apart, so only a configuration change can bring the next one early.
  const SourceMonitorTimings slow{.primary_first_wait = 100ms, .primary_check_period = 1h, .primary_check_limit = 1s};

  auto edited = start_primary(env, "edited", old_url, slow);
  auto& h = edited.handle;
  auto& task = edited.task;
  ASSERT_TRUE(old_first.wait_for_requests(1, 5s));
  // The administrator replaces the first source: it is checked at once, not on the next tick.
  h->config_tx.send_modify([&](config::StreamConfig& c) { c.source_urls[0] = new_url; });
  ASSERT_TRUE(env.rt().block_on(task.join_for(5s)).has_value());
  EXPECT_TRUE(logs.contains(fmt::format("Primary source URL changed for edited from {} to {}", old_url, new_url)));
  EXPECT_EQ(new_first.requests_to("/index.m3u8").size(), 1u);
  EXPECT_EQ(h->config_rx.borrow().active_source_index, 0u);
  EXPECT_EQ(old_first.requests_to("/index.m3u8").size(), 1u);

  // Set back to the first source by someone else: the monitor leaves without a check.
  auto returned = start_primary(env, "returned", old_url, slow);
  auto& h2 = returned.handle;
  auto& task2 = returned.task;
  ASSERT_TRUE(eventually([&] { return old_first.requests_to("/index.m3u8").size() == 2; }, 5s));
  h2->config_tx.send_modify([](config::StreamConfig& c) { c.active_source_index = 0; });
  ASSERT_TRUE(env.rt().block_on(task2.join_for(5s)).has_value());
  EXPECT_TRUE(logs.contains("Primary source already active for returned, exiting primary monitor"));
  EXPECT_FALSE(returned.restore_rx.try_recv().has_value());
}

TEST(SourceMonitor, MonitorsTogetherBringTheChannelBack) {
  LogCapture logs;
  ChannelEnv env;
  pelorin::test::FakeHttpServer first;
  std::atomic<bool> healthy{false};
  first.on("GET", "/index.m3u8", [&](const pelorin::test::RecordedRequest&) {
    return healthy ? Reply::text(200, kMediaPlaylist) : Reply::text(503, "busy");
  });
  first.on("GET", "/seg7.ts", Reply::text(200, ts_like(), "video/mp2t"));
  const std::string first_url = pelorin::test::with_scheme(first.url("/index.m3u8"), "hls");
  const auto base_primary = live_primary_monitor_count();
  MonitorRig rig(env, "together", {first_url, "hls://127.0.0.1:9/backup.m3u8"}, 0, kFast);
  rig.feed(logs, {{0, false}, {0, false}, {0, false}});
  ASSERT_EQ(rig.active(), 1u);
  ASSERT_TRUE(first.wait_for_requests(2, 10s));
  EXPECT_EQ(rig.active(), 1u);
  healthy = true;
  ASSERT_TRUE(eventually([&] { return rig.active() == 0; }, 10s));
  // The primary monitor switched back itself; its restore signal finds nothing left to do.
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("Primary source already active for together, no action needed"); }, 5s));
  EXPECT_TRUE(logs.contains("Received primary source restoration signal for stream together"));
  EXPECT_FALSE(logs.contains("Restored primary source for stream together"));
  EXPECT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary; }, 5s));
  EXPECT_FALSE(rig.ended());
  rig.handle->stop_tx.send(true);
  EXPECT_TRUE(env.rt().block_on(rig.task.join_for(5s)).has_value());
}

// A channel stopped on its backup starts its next run there; with nothing failing,
// only the primary monitor can bring it back.
TEST(SourceMonitor, ARunThatStartsOnTheBackupReturnsToTheFirstSource) {
  LogCapture logs;
  ChannelEnv env;
  pelorin::test::FakeHttpServer first;
  first.on("GET", "/index.m3u8", Reply::text(200, kMediaPlaylist));
  first.on("GET", "/seg7.ts", Reply::text(200, ts_like(), "video/mp2t"));
  const std::string first_url = pelorin::test::with_scheme(first.url("/index.m3u8"), "hls");
  const auto base_primary = live_primary_monitor_count();
  MonitorRig rig(env, "restarted", {first_url, "hls://127.0.0.1:9/backup.m3u8"}, 1, kFast);
  ASSERT_TRUE(eventually([&] { return rig.active() == 0; }, 10s));
  EXPECT_TRUE(logs.contains("Switched back to primary source for stream restarted"));
  ASSERT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary; }, 5s));
  // No run starting on the first source, or on an index outside the list, starts one.
  MonitorRig on_first(env, "onfirst", {first_url, "hls://127.0.0.1:9/backup.m3u8"}, 0, kFast);
  MonitorRig outside(env, "outside2", {first_url, "hls://127.0.0.1:9/backup.m3u8"}, 7, kFast);
  on_first.wait_started(logs);
  outside.wait_started(logs);
  EXPECT_EQ(live_primary_monitor_count(), base_primary);
  EXPECT_EQ(outside.active(), 7u);
  for (auto* r : {&rig, &on_first, &outside}) r->handle->stop_tx.send(true);
  for (auto* r : {&rig, &on_first, &outside}) EXPECT_TRUE(env.rt().block_on(r->task.join_for(5s)).has_value());
}

// A body that never ends: one byte every 50 ms until the test is over.
struct Trickle {
  explicit Trickle(std::string byte)
      : feed(std::make_shared<pelorin::test::ByteFeed>()), drip([this, byte = std::move(byte)] {
          while (running) {
            feed->publish(byte);
            std::this_thread::sleep_for(50ms);
          }
          feed->close();
        }) {}
  ~Trickle() {
    running = false;
    drip.join();
  }
  std::shared_ptr<pelorin::test::ByteFeed> feed;
  std::atomic<bool> running{true};
  std::thread drip;
};

// A first source whose playlist head comes at once and whose body trickles: each
// fetch ends at the source client's limit, and that is a failure of the source,
// so the channel moves to its working second source. No fetch of the trickling
// source is ever reported healthy.
TEST(SourceMonitor, ATricklingFirstSourceMovesTheChannelToItsSecond) {
  SwitchableHls second;
  ASSERT_TRUE(second.wait_ready()) << second.log();
  Trickle trickle("#");
  const auto& feed = trickle.feed;
  pelorin::test::FakeHttpServer first;
  Reply slow;
  slow.content_type = "application/vnd.apple.mpegurl";
  slow.stream = feed;
  first.on("GET", "/index.m3u8", slow);
  const std::string first_url = pelorin::test::with_scheme(first.url("/index.m3u8"), "hls");

  ChannelEnv env(30, 60, std::chrono::milliseconds(1000));
  set_source_monitor_timings(kNeverChecks);
  struct Restore {
    ~Restore() { set_source_monitor_timings({}); }
  } restore_timings;
  auto h = env.add_channel(channel_config("trickle", {first_url, second.channel_url()}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "trickle"));
  ASSERT_TRUE(eventually([&] { return h->config_rx.borrow().active_source_index == 1; }, 60s)) << "never left";
  const std::string switched = "INFO Switched to alternative source 1: " + second.channel_url();
  ASSERT_TRUE(eventually([&] { return count_rows(env, switched) >= 1; }, 5s));
  // Until the fetcher turned to the second source, every fetch of the first failed
  // and none was called a success.
  ASSERT_TRUE(eventually([&] { return count_rows(env, "INFO Connecting to HLS source index 1 ") >= 1; }, 20s));
  const auto rows = env.stream_rows_of("trickle");
  const auto at = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
    return r.starts_with("INFO Connecting to HLS source index 1 ");
  });
  ASSERT_NE(at, rows.end());
  const auto failed = std::count_if(rows.begin(), at, [](const std::string& r) {
    return r.starts_with("ERROR Failed to read playlist: ");
  });
  EXPECT_GE(failed, 3);
  EXPECT_EQ(std::count_if(rows.begin(), at,
                          [](const std::string& r) { return r.starts_with("INFO Successfully fetched playlist"); }),
            0);
  ASSERT_TRUE(eventually([&] { return second.segment_requests() >= 2; }, 20s)) << "the fetcher follows the switch";
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 15s)));
}

// A first source whose playlist answers at once and whose segments trickle: the channel leaves it
// for its working second source and stays there through many checks of the primary monitor,
// each of which fetches the newest segment as the fetcher does, and fails as the fetcher did.
TEST(SourceMonitor, AChannelThatLeftATricklingSourceStaysOnItsSecond) {
  SwitchableHls second;
  ASSERT_TRUE(second.wait_ready()) << second.log();
  Trickle trickle(std::string(1, '\x47'));
  const auto& feed = trickle.feed;
  pelorin::test::FakeHttpServer first;
  first.on("GET", "/index.m3u8", Reply::text(200, kMediaPlaylist, "application/vnd.apple.mpegurl"));
  Reply slow;
  slow.content_type = "video/mp2t";
  slow.stream = feed;
  first.on("GET", "/seg7.ts", slow);
  const std::string first_url = pelorin::test::with_scheme(first.url("/index.m3u8"), "hls");

  LogCapture logs;
  ChannelEnv env(30, 60, std::chrono::milliseconds(1000));
  set_source_monitor_timings(kFast);
  struct Restore {
    ~Restore() { set_source_monitor_timings({}); }
  } restore_timings;
  auto h = env.add_channel(channel_config("flap", {first_url, second.channel_url()}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "flap"));
  ASSERT_TRUE(eventually([&] { return h->config_rx.borrow().active_source_index == 1; }, 60s)) << "never left";

  // Twenty checks of the first source, each answered with its playlist and each fetching its
  // segment; at every sample the channel is still on its second source, which keeps delivering.
  const auto probes_before = first.requests_to("/seg7.ts").size();
  const auto segments_before = second.segment_requests();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (first.requests_to("/seg7.ts").size() < probes_before + 20 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(h->config_rx.borrow().active_source_index, 1u) << "went back to the trickling source";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(first.requests_to("/seg7.ts").size(), probes_before + 20);
  EXPECT_GE(first.requests_to("/index.m3u8").size(), 20u);
  EXPECT_TRUE(logs.contains("Primary source segment check failed for flap: "));
  EXPECT_EQ(count_rows(env, "Switched back to primary source"), 0u);
  EXPECT_EQ(count_rows(env, "INFO Switched to alternative source 1: " + second.channel_url()), 1u);
  EXPECT_GT(second.segment_requests(), segments_before) << "the channel kept advancing on its second source";
  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 15s)));
}

TEST(SourceMonitor, LiveChannelMovesToTheBackupAndBack) {
  SwitchableHls first;
  SwitchableHls second;
  first.set_down(true);
  ASSERT_TRUE(first.wait_ready()) << first.log();
  ASSERT_TRUE(second.wait_ready()) << second.log();
  ChannelEnv env;
  set_source_monitor_timings({.primary_first_wait = 2s, .primary_check_period = 1s, .primary_check_limit = 3s});
  struct Restore {
    ~Restore() { set_source_monitor_timings({}); }
  } restore_timings;
  const auto base_availability = live_availability_monitor_count();
  const auto base_primary = live_primary_monitor_count();

  auto h = env.add_channel(channel_config("failover", {first.channel_url(), second.channel_url()}));
  ASSERT_TRUE(spawn_run_stream(env.rt().executor(), env.state(), "failover"));
  ASSERT_TRUE(eventually([&] { return h->config_rx.borrow().active_source_index == 1; }, 30s));
  // The monitor logs the switch just after it made it.
  const auto switched = "INFO Switched to alternative source 1: " + second.channel_url();
  EXPECT_TRUE(eventually([&] { return count_rows(env, switched) >= 1; }, 5s));
  EXPECT_EQ(count_rows(env, switched), 1u);
  ASSERT_TRUE(eventually([&] { return second.segment_requests() >= 2; }, 20s)) << "the fetcher follows the switch";
  ASSERT_TRUE(eventually([&] { return env.rt().block_on(h->processed_cache->get_segments()).size() >= 2; }, 20s));
  EXPECT_EQ(live_primary_monitor_count(), base_primary + 1);

  first.set_down(false);
  ASSERT_TRUE(eventually([&] { return h->config_rx.borrow().active_source_index == 0; }, 30s));
  EXPECT_TRUE(eventually(
      [&] { return count_rows(env, "INFO Switched back to primary source at URL: " + first.channel_url()) >= 1; }, 5s));
  const auto first_segments = first.segment_requests();
  ASSERT_TRUE(eventually([&] { return first.segment_requests() > first_segments; }, 20s)) << "back on the first source";
  EXPECT_TRUE(eventually([&] { return live_primary_monitor_count() == base_primary; }, 5s));
  EXPECT_EQ(live_availability_monitor_count(), base_availability + 1);

  ASSERT_TRUE(env.rt().block_on(stop_and_wait(h, 15s)));
  EXPECT_TRUE(eventually([&] { return live_availability_monitor_count() == base_availability; }, 5s));
  EXPECT_EQ(live_primary_monitor_count(), base_primary);
}

}  // namespace
}  // namespace pelorin::channel::test
