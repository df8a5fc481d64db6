#include <atomic>
#include <thread>

#include "runtime/task.hpp"
#include "runtime/wakeup.hpp"
#include "test_support.hpp"

namespace pelorin::runtime::testing {
namespace {

using WakeupTest = RuntimeTest;
using Clock = std::chrono::steady_clock;

// Far enough that only a notify can end the wait; a lost wake-up shows as the
// bound of the join running out, not as a hung test.
const auto kFar = std::chrono::hours(1);

Task<bool> wait_far(Wakeup w) { co_return co_await w.wait_until(Clock::now() + kFar); }
Task<bool> wait_past(Wakeup w) { co_return co_await w.wait_until(Clock::now() - 1s); }

TEST_F(WakeupTest, ReportsWhetherANotifyOrTheDeadlineEndedTheWait) {
  run([&]() -> Task<void> {
    auto ex = rt.executor();
    {
      Wakeup w;
      auto r = co_await spawn(ex, wait_past(w), "no notify").join_for(30s);
      CO_ASSERT(r && r->value, "");
      EXPECT_FALSE(*r->value) << "a passed deadline without a notify";
    }
    {
      Wakeup w;
      w.notify();  // before the wait: kept for it
      auto r = co_await spawn(ex, wait_far(w), "notified before").join_for(30s);
      CO_ASSERT(r && r->value, "a notify before the wait was lost");
      EXPECT_TRUE(*r->value);
      // That notify was reported once: the next wait sees only its deadline.
      auto again = co_await spawn(ex, wait_past(w), "after the report").join_for(30s);
      CO_ASSERT(again && again->value, "");
      EXPECT_FALSE(*again->value);
    }
    {
      Wakeup w;
      auto waiting = spawn(ex, wait_far(w), "notified while waiting");
      co_await sleep_for(20ms);
      std::thread([copy = w] { copy.notify(); }).join();  // a copy, from another thread
      auto r = co_await waiting.join_for(30s);
      CO_ASSERT(r && r->value, "a notify during the wait did not end it");
      EXPECT_TRUE(*r->value);
    }
  });
}

// A loop like the channel's: it waits, a thread notifies many times, and the
// last notify, sent after `done`, must always end the loop.
Task<int> wait_until_done(Wakeup w, std::shared_ptr<std::atomic<bool>> done) {
  auto wake = w;
  auto finished = done;
  int wakes = 0;
  while (!finished->load()) {
    if (co_await wake.wait_until(Clock::now() + kFar)) ++wakes;
  }
  co_return wakes;
}

TEST_F(WakeupTest, NoNotifyIsLostAmongMany) {
  run([&]() -> Task<void> {
    for (int round = 0; round < 20; ++round) {
      Wakeup w;
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto loop = spawn(rt.executor(), wait_until_done(w, done), "waiting loop");
      std::thread notifier([w, done, round] {
        for (int i = 0; i < 200 + round; ++i) w.notify();
        done->store(true);
        w.notify();
      });
      auto r = co_await loop.join_for(30s);
      notifier.join();
      CO_ASSERT(r && r->value, "the loop missed the last notify in round " << round);
      EXPECT_GE(*r->value, 1);
    }
  });
}

TEST_F(WakeupTest, CancellingTheWaitingTaskEndsItAsCancelled) {
  run([&]() -> Task<void> {
    Wakeup w;
    auto waiting = spawn(rt.executor(), wait_far(w), "aborted wait");
    co_await sleep_for(20ms);
    waiting.abort();
    auto r = co_await waiting.join_for(30s);
    CO_ASSERT(r, "an aborted wait went on");
    EXPECT_EQ(r->status, JoinStatus::cancelled);
    w.notify();  // nobody waits: kept, harmless
  });
}

// Waits of many loops on one period meet at the same points: strictly after now,
// a whole number of periods from the clock's epoch, at most one period away.
TEST(NextOnGrid, IsTheFirstGridPointAfterNow) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds now, period, expected;
  } cases[] = {
      {milliseconds(0), milliseconds(100), milliseconds(100)},      // on a point: the next one
      {milliseconds(1), milliseconds(100), milliseconds(100)},
      {milliseconds(99), milliseconds(100), milliseconds(100)},
      {milliseconds(100), milliseconds(100), milliseconds(200)},
      {milliseconds(123456), milliseconds(1000), milliseconds(124000)},
  };
  for (const auto& c : cases) {
    const auto got = next_on_grid(c.period, Clock::time_point(c.now));
    EXPECT_EQ(got, Clock::time_point(c.expected)) << c.now.count() << " ms on a " << c.period.count() << " ms grid";
  }
  const auto now = Clock::now();
  const auto next = next_on_grid(milliseconds(100), now);
  EXPECT_GT(next, now);
  EXPECT_LE(next - now, milliseconds(100));
  EXPECT_EQ(next_on_grid(milliseconds(100), Clock::time_point(milliseconds(1005))),
            next_on_grid(milliseconds(100), Clock::time_point(milliseconds(1095))))
      << "two loops waking within one step share the next point";
}

}  // namespace
}  // namespace pelorin::runtime::testing
