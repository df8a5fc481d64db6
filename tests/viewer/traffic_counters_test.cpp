// Viewer deliveries add their bytes to a channel's statistics while the statistics
// loop refreshes the same record: no byte may be lost to the refresh, and the time of
// the last update never steps back.
#include <atomic>
#include <thread>
#include <vector>

#include "channel/channel_env.hpp"
#include "channel/runner.hpp"
#include "viewer/delivery.hpp"

namespace pelorin::viewer::test {
namespace {

using namespace std::chrono_literals;

TEST(TrafficCounters, ConcurrentDeliveriesAllCountWhileTheStatsLoopRefreshes) {
  channel::test::ChannelEnv env;
  auto h = env.add_channel(channel::test::channel_config("count"));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200'000;
  std::atomic<bool> go{false};
  std::atomic<int> running{kThreads};
  std::atomic<int> faults{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      std::uint64_t seen_total = 0;
      std::int64_t seen_time = 0;
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint64_t bytes = 1000 + static_cast<std::uint64_t>((i * 7 + t) % 500);
        auto s = add_channel_traffic(*h, bytes, false);
        if (!s) {
          ++faults;
          continue;
        }
        // Each sample: the total only grows (by this delivery at least), the time never goes back.
        if (s->outgoing_traffic < seen_total + bytes || s->last_update_time < seen_time) ++faults;
        seen_total = s->outgoing_traffic;
        seen_time = s->last_update_time;
      }
      --running;
    });
  }
  std::uint64_t expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) expected += 1000 + static_cast<std::uint64_t>((i * 7 + t) % 500);

  go = true;
  int refreshes = 0;
  std::int64_t last_time = 0;
  std::uint64_t last_total = 0;
  int loop_faults = 0;
  // The loop refreshes while the deliveries run, also with messages that carry figures.
  while (running > 0 || refreshes < 20) {
    std::optional<channel::StreamStats> msg;
    if (refreshes % 2 == 0) {
      channel::StreamStats m;
      m.incoming_traffic = 5000 + static_cast<std::uint64_t>(refreshes);
      m.last_update_time = 1;  // an old time must not replace a newer one
      msg = m;
    }
    env.rt().block_on(channel::handle_stats_update(msg, "count", std::nullopt, env.state()));
    ++refreshes;
    const auto now = h->stream_stats_rx.borrow();
    if (now.outgoing_traffic < last_total || now.last_update_time < last_time) ++loop_faults;
    last_total = now.outgoing_traffic;
    last_time = now.last_update_time;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(loop_faults, 0);
  EXPECT_EQ(h->stream_stats_rx.borrow().outgoing_traffic, expected) << "bytes delivered and counted differ";
  EXPECT_GT(h->stream_stats_rx.borrow().incoming_traffic, 5000u) << "the loop's message still merges";
}

}  // namespace
}  // namespace pelorin::viewer::test
