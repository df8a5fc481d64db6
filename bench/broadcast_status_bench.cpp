// Cost of the channel status listing for 200 channels with full segment lists,
// alone and while the statistics handling rewrites every channel's status record
// as fast as it can (the listing and the statistics share the status cache lock).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "admin/channel_admin.hpp"
#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

constexpr int kChannels = 200;
constexpr std::uint64_t kBufferSize = 30;

// Members are destroyed in reverse order: admin, which holds a raw pointer into channels, goes
// before channels, and channels before the lock it was built with.
struct Fixture {
  runtime::Runtime rt{4};
  std::filesystem::path dir;
  runtime::AsyncMutex lock;
  std::unique_ptr<config::ChannelsFile> channels;
  std::shared_ptr<server::ServerState> state;
  admin::ChannelAdmin admin;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> stats_updates{0};
  std::thread stats_driver;

  explicit Fixture(bool with_stats) {
    rt.start();
    dir = std::filesystem::temp_directory_path() / ("pelorin-status-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto s = std::make_shared<config::Settings>();
    s->buffer_size = kBufferSize;
    s->archive_path = {(dir / "archive").string()};
    // The lambda shares ownership of the settings, so they live as long as the installed source
    // does, until the destructor clears it.
    channel::set_settings_source([s] { return config::SettingsPtr(s); });

    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->stream_cache =
        std::make_shared<server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
    st->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    state = st;  // no database: channel log records are skipped
    channels = std::make_unique<config::ChannelsFile>(dir / "channels.json", lock);
    admin = admin::ChannelAdmin{.state = state, .channels = channels.get(), .index_root = dir / "indexes",
                                .settings = [s] { return config::SettingsPtr(s); }};

    std::vector<config::StreamConfig> list;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kChannels; ++i) {
      config::StreamConfig c;
      c.name = "ch" + std::to_string(i);
      c.title = "Channel " + std::to_string(i);
      c.source_urls = {"hls://127.0.0.1:9/" + c.name + "/index.m3u8"};
      c.is_active = true;
      c.status = "always_active";
      list.push_back(c);
      auto h = rt.block_on(admin::new_handle(admin, c));
      // 30 segments with orders 0, 2, ... 58, which leaves the 29 odd orders from 1 to 57 missing
      // between them.
      for (std::int64_t o = 0; o < static_cast<std::int64_t>(kBufferSize); ++o) {
        config::Segment seg;
        seg.name = c.name + "-" + std::to_string(o) + ".ts";
        seg.order = o * 2;  // every other order missing: a full gap list
        seg.duration_ms = 2000;
        seg.has_iframe = true;
        seg.pdt = now;
        rt.block_on(h->processed_cache->add_segment(std::move(seg)));
      }
      state->streams->insert(c.name, h);
      // Each channel gets one statistics update here, after its handle is in the stream map, so
      // the idle run also lists channels that have had one.
      rt.block_on(channel::handle_stats_update(channel::StreamStats{}, c.name, std::nullopt, state));
    }
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the driver thread or a listing starts.
    std::ofstream(dir / "channels.json") << config::serialize_stream_configs(list);

    if (with_stats) {
      // Goes round the channels in turn, so 200 updates touch each of them once. Every update
      // waits for the one before it, and its traffic figure is the running count: ch0 gets 1, ch1
      // gets 2, and ch0 gets 201 on the next round.
      stats_driver = std::thread([this] {
        std::uint64_t i = 0;
        while (!stop.load()) {
          const std::string name = "ch" + std::to_string(i++ % kChannels);
          channel::StreamStats stats;
          stats.incoming_traffic = i;
          stats.last_update_time = runtime::unix_seconds(std::chrono::system_clock::now());
          rt.block_on(channel::handle_stats_update(stats, name, std::nullopt, state));
          stats_updates.fetch_add(1);
        }
      });
    }
  }
  // The driver is joined before the runtime stops, because it may be inside block_on and needs the
  // workers to finish its update. The idle fixture never starts it, hence the joinable check.
  ~Fixture() {
    stop = true;
    if (stats_driver.joinable()) stats_driver.join();
    rt.stop();
    rt.join();
    // The source is set through a free function, outside the fixture, so it is cleared here and
    // the next fixture installs its own.
    channel::set_settings_source({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void run_listing(benchmark::State& bs, bool with_stats) {
  // A new fixture for every call; the framework may call a benchmark several times while it
  // settles the iteration count. Building it happens before the loop and is not timed.
  Fixture f(with_stats);
  std::int64_t ok = 0;
  for (auto _ : bs) {
    auto r = f.rt.block_on(admin::get_streams_handler(f.admin));
    // Both a failed call and a reply other than 200 end the run as an error, so a listing that
    // fails quickly cannot pass for a fast one.
    if (!r || r->status != 200) {
      bs.SkipWithError("status listing failed");
      break;
    }
    ++ok;
    benchmark::DoNotOptimize(r);
  }
  bs.SetItemsProcessed(ok);
  // kIsRate divides the count by the run's elapsed time, which is wall time because of UseRealTime
  // below. The idle run shows 0.
  bs.counters["stats_updates_per_s"] = benchmark::Counter(static_cast<double>(f.stats_updates.load()),
                                                           benchmark::Counter::kIsRate);
}

// Reference: the listing with no statistics running.
void BM_BroadcastStatus200Idle(benchmark::State& bs) { run_listing(bs, false); }
void BM_BroadcastStatus200WhileStatsRun(benchmark::State& bs) { run_listing(bs, true); }

BENCHMARK(BM_BroadcastStatus200Idle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BroadcastStatus200WhileStatsRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
