// Hot paths of the async runtime kit: non-blocking channel sends from many
// producers, and uncontended async mutex lock/unlock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace {

using namespace pelorin::runtime;

// One channel for the whole program, drained by a consumer thread with try_recv.
Sender<int>& shared_sender() {
  static Sender<int> tx = [] {
    auto [tx, rx] = make_channel<int>(1024);
    std::thread([rx = std::move(rx)]() mutable {
      for (;;) {
        if (!rx.try_recv()) std::this_thread::yield();
      }
    }).detach();
    return tx;
  }();
  return tx;
}

void BM_ChannelTrySend(benchmark::State& state) {
  Sender<int> tx = shared_sender();  // each producer holds its own copy
  std::int64_t full = 0;
  for (auto _ : state) {
    if (!tx.try_send(1)) ++full;
  }
  state.counters["full"] = benchmark::Counter(static_cast<double>(full), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ChannelTrySend)->Threads(1)->Threads(8)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  Runtime rt(1);
  AsyncMutex m;
  rt.block_on([](AsyncMutex& m, benchmark::State& state) -> Task<void> {
    for (auto _ : state) {
      auto g = co_await m.lock();
    }
  }(m, state));
}
BENCHMARK(BM_MutexLockUnlock);

void BM_MutexTryLock(benchmark::State& state) {
  AsyncMutex m;
  for (auto _ : state) {
    auto g = m.try_lock();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_MutexTryLock);

}  // namespace
