// Cost of one live delivery with a cached (system) token: HLS segments are served from the
// cached buffer, so their cost should not grow with the segment size; the MP4-boxed
// variant copies the bytes once behind its box header; the playlist is generated text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/session_store.hpp"
#include "viewer/token_cache.hpp"

namespace {

using namespace pelorin;

// Sets up the least server state a viewer handler needs: one channel with ten cached segments, a
// system token and HTTP clients. Handlers are then run through call(). The settings source,
// session store and token cache are process-wide, so both constructor and destructor reset what
// they touch, and two fixtures must not be alive at once.
struct Fixture {
  // Declared first so that it is destroyed last, after the state and the receiver that were used
  // with it.
  runtime::Runtime rt{2};
  server::StatePtr state;
  std::optional<runtime::BroadcastReceiver<channel::StatsMessage>> stats_rx;  // lags, never read

  explicit Fixture(std::size_t segment_bytes) {
    spdlog::set_level(spdlog::level::warn);
    rt.start();
    auto s = std::make_shared<config::Settings>();
    s->token_api_url = "http://127.0.0.1:1/unused";
    s->window_size = 5;
    s->buffer_size = 30;
    // The lambda holds its own reference to the settings, which keeps them alive after the
    // constructor returns.
    channel::set_settings_source([s] { return config::SettingsPtr(s); });
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    // Must stay equal to the token that run_bench puts in its query.
    st->system_token = std::make_shared<const std::string>("system");
    st->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    stats_rx = st->stats_tx->subscribe();
    st->total_outgoing_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto client = http::Client::create(rt.executor()).value();
    st->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{client, client, client});
    state = st;  // no database: the record queueing is skipped
    viewer::sessions().clear();
    viewer::token_cache().clear();

    config::StreamConfig cfg;
    cfg.name = "ch1";
    cfg.status = "always_active";
    const auto dir = std::filesystem::temp_directory_path() / "pelorin-delivery-bench";
    auto h = rt.block_on(channel::StreamHandle::create(
        cfg, archive::ArchiveLayout{.archive_paths = {(dir / "archive").string()}, .index_root = dir / "indexes"}));
    h->stop_tx.send(false);
    // Orders run from 0 to 9 and names from ch1/s0.ts to ch1/s9.ts. The segment benchmarks ask for
    // s3, so a count below four would leave them without their target.
    for (int i = 0; i < 10; ++i) {
      config::Segment seg;
      seg.name = "ch1/s" + std::to_string(i) + ".ts";
      seg.data = config::Bytes(std::vector<std::uint8_t>(segment_bytes, 0x47));
      seg.order = i;
      seg.duration_ms = 2000;
      seg.has_iframe = true;
      rt.block_on(h->processed_cache->add_segment(std::move(seg)));
    }
    // st and state point to the same object, so the handlers see this channel although state was
    // assigned earlier.
    st->streams->insert("ch1", h);
  }
  // The settings source is emptied last, once the runtime has been stopped and joined, so that
  // work still running there does not lose its settings.
  ~Fixture() {
    viewer::sessions().clear();
    viewer::token_cache().clear();
    rt.stop();
    rt.join();
    channel::set_settings_source({});
  }

  // Blocks until the handler's task is done. The query is taken by value because the handler
  // consumes it, while the caller reuses its own for the next iteration. Building the headers is
  // part of the measured time.
  http::Outcome call(viewer::ViewerQuery q,
                     runtime::Task<http::Outcome> (*handler)(std::string, viewer::ViewerQuery, http::PeerAddress,
                                                             http::HeaderMap, server::StatePtr),
                     std::string target) {
    http::HeaderMap headers;
    headers.add("User-Agent", "Player/1.0");
    return rt.block_on(handler(std::move(target), std::move(q), http::PeerAddress{}, std::move(headers), state));
  }
};

// The fixture is built before the loop, so filling the cache is not timed. The benchmark's
// argument is the size in bytes of each cached segment.
void run_bench(benchmark::State& bs,
               runtime::Task<http::Outcome> (*handler)(std::string, viewer::ViewerQuery, http::PeerAddress,
                                                       http::HeaderMap, server::StatePtr),
               const char* target) {
  Fixture f(static_cast<std::size_t>(bs.range(0)));
  viewer::ViewerQuery q;
  q.token = "system";
  for (auto _ : bs) {
    auto r = f.call(q, handler, target);
    if (!r || r->status != 200) bs.SkipWithError("delivery failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_HlsSegment(benchmark::State& bs) { run_bench(bs, viewer::hls_segment_handler, "ch1/s3.ts"); }
// The sizes are 18,800 and 1,880,000 bytes. A hundredfold step makes any cost that follows the
// segment size plain to see.
BENCHMARK(BM_HlsSegment)->Arg(188 * 100)->Arg(188 * 10'000)->Unit(benchmark::kMicrosecond);

void BM_Fmp4Segment(benchmark::State& bs) { run_bench(bs, viewer::fmp4_segment_handler, "ch1/s3.fmp4"); }
BENCHMARK(BM_Fmp4Segment)->Arg(188 * 100)->Arg(188 * 10'000)->Unit(benchmark::kMicrosecond);

void BM_HlsPlaylist(benchmark::State& bs) { run_bench(bs, viewer::hls_stream_handler, "ch1"); }
// One small size is enough here, as the response is playlist text and not segment bytes.
BENCHMARK(BM_HlsPlaylist)->Arg(188)->Unit(benchmark::kMicrosecond);

}  // namespace
