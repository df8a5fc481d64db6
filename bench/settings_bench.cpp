// Taking the settings snapshot, as every segment and request does.
#include <benchmark/benchmark.h>

#include "config/settings_store.hpp"

using namespace pelorin::config;

namespace {

SettingsCell& cell() {
    static SettingsCell c(std::make_shared<const Settings>());
    return c;
}

void BM_GetSettings(benchmark::State& state) {
    auto& c = cell();
    for (auto _ : state) {
        auto s = c.get();
        benchmark::DoNotOptimize(s->buffer_size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSettings)->Threads(1)->Threads(8)->UseRealTime();

// While another thread replaces the snapshot now and then.
void BM_GetSettingsDuringReloads(benchmark::State& state) {
    auto& c = cell();
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0 && ++n % 10000 == 0) c.set(std::make_shared<const Settings>());
        auto s = c.get();
        benchmark::DoNotOptimize(s->buffer_size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSettingsDuringReloads)->Threads(8)->UseRealTime();

// Reference: a plain atomic shared pointer load per call.
void BM_AtomicSharedPtrLoad(benchmark::State& state) {
    static std::atomic<std::shared_ptr<const Settings>> p{std::make_shared<const Settings>()};
    for (auto _ : state) {
        auto s = p.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(s->buffer_size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
