// Viewers reading a channel's processed cache while the pipeline adds segments.
#include <benchmark/benchmark.h>

#include <thread>

#include "config/segment_cache.hpp"
#include "runtime/runtime.hpp"

using namespace pelorin::config;
using pelorin::runtime::Task;

namespace {

// Measures playlist reads, single lookups and additions on one ProcessedSegmentCache while a
// background thread keeps adding segments, pausing 100 microseconds after each. Setup creates the
// Fixture before a run and teardown deletes it, so the benchmark's threads share one cache through
// the global pointer. The fixture starts its runtime, fills the cache and only then starts the
// writer. A read task does 64 reads, which spreads the cost of one block_on over them.
constexpr int kReadsPerTask = 64;

struct Fixture {
    explicit Fixture(std::uint64_t size) : cache([size] { return size; }) {
        rt.start();
        for (std::uint64_t i = 0; i < size; ++i) rt.block_on(cache.add_segment(make(static_cast<std::int64_t>(i))));
        writer = std::thread([this] {
            // Starts far above the fill's orders 0 to size - 1, and BM_Add starts at 2,000,000, so
            // names from the three sources differ; the writer would need a million additions to
            // reach BM_Add's range.
            std::int64_t order = 1'000'000;
            while (!stop.load(std::memory_order_relaxed)) {
                rt.block_on(cache.add_segment(make(order++)));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~Fixture() {
        // The writer calls rt.block_on, so it must have ended before the runtime is stopped;
        // destroying a thread that is still joinable would also end the process.
        stop = true;
        writer.join();
        rt.stop();
        rt.join();
    }
    static Segment make(std::int64_t order) {
        return Segment{"chan/" + std::to_string(order) + ".ts", data(), order, 5000, true, std::nullopt};
    }
    static Bytes data() {
        // Built once, so that filling 188,000 bytes is not part of each addition's time.
        static Bytes b(std::vector<std::uint8_t>(188 * 1000, 0x47));
        return b;
    }

    pelorin::runtime::Runtime rt{8};
    ProcessedSegmentCache cache;
    // Relaxed order is enough for the writer's check, as the flag announces no other data and join
    // does the final synchronising.
    std::atomic<bool> stop{false};
    std::thread writer;
};

Fixture* fixture = nullptr;

void setup(const benchmark::State& state) { fixture = new Fixture(static_cast<std::uint64_t>(state.range(0))); }
void teardown(const benchmark::State&) {
    delete fixture;
    fixture = nullptr;
}

Task<std::size_t> read_playlists(ProcessedSegmentCache& c) {
    std::size_t n = 0;
    for (int i = 0; i < kReadsPerTask; ++i) n += (co_await c.get_segments()).size();
    co_return n;
}

Task<std::size_t> read_segments(ProcessedSegmentCache& c, std::string name) {
    std::size_t n = 0;
    for (int i = 0; i < kReadsPerTask; ++i) {
        auto s = co_await c.get_segment(name);
        // A lookup can come back empty; it then adds 0 and the loop goes on.
        n += s ? s->data.size() : 0;
    }
    co_return n;
}

void BM_PlaylistReads(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fixture->rt.block_on(read_playlists(fixture->cache)));
    state.SetItemsProcessed(state.iterations() * kReadsPerTask);
}
BENCHMARK(BM_PlaylistReads)->Arg(30)->Arg(1000)->Threads(8)->UseRealTime()->Setup(setup)->Teardown(teardown);

// Looks up the second newest of the segments the fixture filled in: with 30 of them, orders 0 to
// 29, the name is chan/28.ts.
void BM_SegmentLookups(benchmark::State& state) {
    // A name near the newest end, as live viewers ask for.
    std::string name = "chan/" + std::to_string(state.range(0) - 2) + ".ts";
    for (auto _ : state) benchmark::DoNotOptimize(fixture->rt.block_on(read_segments(fixture->cache, name)));
    state.SetItemsProcessed(state.iterations() * kReadsPerTask);
}
BENCHMARK(BM_SegmentLookups)->Arg(30)->Arg(1000)->Threads(8)->UseRealTime()->Setup(setup)->Teardown(teardown);

void BM_Add(benchmark::State& state) {
    std::int64_t order = 2'000'000;
    for (auto _ : state) fixture->rt.block_on(fixture->cache.add_segment(Fixture::make(order++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Add)->Arg(30)->Arg(1000)->UseRealTime()->Setup(setup)->Teardown(teardown);

}  // namespace
