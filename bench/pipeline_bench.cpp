// Cost of the segment pipeline per segment: 100 channels, each fed 1-second
// segments of a 5 Mbit/s stream (625,000 bytes), through the checks, the reorder
// queue and the commit (processed cache, statistics, segment notice). Every tenth
// segment of a channel also runs the stream information probe, as in production.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "channel/pipeline.hpp"
#include "channel/stream_handle.hpp"
#include "runtime/runtime.hpp"

namespace {

// Feeds one segment to each of 100 channels per iteration and reports time, bytes and heap
// allocations per segment. Replacing the global operator new counts plain allocations on whatever
// thread they happen, so work on the runtime's threads is included. Channels sets up the runtime,
// the server state and a handle and pipeline state per channel; feed_all then awaits
// process_segments for one channel after another. The segments of a round share one order number,
// which rises by one per round from 1.
std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a zero request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pelorin;

constexpr int kChannels = 100;
constexpr std::size_t kSegmentBytes = 5'000'000 / 8;  // one second at 5 Mbit/s

config::Bytes ts_like_bytes() {
  // Cut down to whole 188-byte packets: 625,000 % 188 is 88, which leaves 624,912 bytes or 3,324
  // packets, each starting with the 0x47 sync byte.
  std::vector<std::uint8_t> v(kSegmentBytes - kSegmentBytes % 188, 0xFF);
  for (std::size_t i = 0; i < v.size(); i += 188) v[i] = 0x47;
  return config::Bytes(std::move(v));
}

struct Channels {
  runtime::Runtime rt{2};
  server::StatePtr state;
  std::vector<std::shared_ptr<channel::StreamHandle>> handles;
  std::vector<std::shared_ptr<channel::SegmentPipelineState>> pipelines;
  config::Bytes data = ts_like_bytes();
  std::int64_t next_order = 1;

  Channels() {
    auto s = std::make_shared<config::Settings>();
    s->buffer_size = 30;
    // The source is process-wide and the lambda holds its own reference to the settings; the
    // destructor replaces it with an empty one.
    channel::set_settings_source([s] { return config::SettingsPtr(s); });
    rt.start();
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->stream_cache = std::make_shared<
        server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
    st->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    state = st;
    for (int i = 0; i < kChannels; ++i) {
      config::StreamConfig c;
      c.name = "ch" + std::to_string(i);
      c.source_urls = {"hls://127.0.0.1:9/x.m3u8"};
      c.is_active = true;
      auto h = rt.block_on(channel::StreamHandle::create(c, archive::ArchiveLayout{}));
      st->streams->insert(c.name, h);
      auto ps = channel::make_pipeline_state(h, c);
      // Orders start at 1, so with 0 as the last order the first segment fed is the direct
      // successor.
      ps->last_segment_order = 0;
      handles.push_back(h);
      pipelines.push_back(ps);
    }
  }
  ~Channels() {
    rt.stop();
    rt.join();
    channel::set_settings_source({});
  }
};

runtime::Task<void> feed_all(Channels* c, std::int64_t order) {
  for (int i = 0; i < kChannels; ++i) {
    config::Segment s{"seg.ts", c->data, order, 1000, true, std::nullopt};
    co_await channel::process_segments(std::move(s), c->pipelines[i], c->handles[i], c->state, 30);
  }
}

void BM_PipelinePerSegment(benchmark::State& st) {
  Channels c;
  std::uint64_t segments = 0;
  // Read after Channels is built, so that the setup's allocations stay out of the figure.
  const auto allocs_before = g_allocs.load();
  for (auto _ : st) {
    c.rt.block_on(feed_all(&c, c.next_order++));
    segments += kChannels;
  }
  const auto allocs = g_allocs.load() - allocs_before;
  st.counters["segments"] = static_cast<double>(segments);
  st.counters["allocs_per_segment"] = static_cast<double>(allocs) / static_cast<double>(segments);
  // A rate turned upside down gives seconds per segment: 100 segments in 0.02 s show as 0.0002 s.
  st.counters["per_segment"] =
      benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.SetBytesProcessed(static_cast<std::int64_t>(segments * c.data.size()));
}
BENCHMARK(BM_PipelinePerSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
