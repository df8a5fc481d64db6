/*
 * Checks the periodic timer and the pool that runs blocking functions for coroutines. The interval
 * tests measure elapsed time against a schedule fixed at the start, so late or cancelled ticks
 * must not shift it. The pool tests pass results and exceptions back to the awaiting task, and
 * check what happens when the waiter times out or is cancelled while its job still runs. Flags
 * shared with such jobs sit behind shared_ptr, because a job can outlive the wait for it.
 */
#include <atomic>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/sync.hpp"
#include "test_support.hpp"

namespace pelorin::runtime::testing {
namespace {

using TimerTest = RuntimeTest;
using Clock = std::chrono::steady_clock;

TEST_F(TimerTest, IntervalFirstTickImmediateAndMissedTicksComeLate) {
  run([&]() -> Task<void> {
    // Long enough that a loaded machine's scheduling delays stay well inside one period.
    const auto period = 500ms;
    auto start = Clock::now();
    Interval iv(co_await boost::asio::this_coro::executor, period);
    co_await iv.tick();
    EXPECT_LT(Clock::now() - start, period) << "first tick is immediate";
    // Stall for 3.5 periods: ticks 1..3 are overdue and come at once.
    std::this_thread::sleep_for(period * 7 / 2);
    auto before = Clock::now();
    for (int i = 0; i < 3; ++i) co_await iv.tick();
    EXPECT_LT(Clock::now() - before, period) << "missed ticks are delivered without waiting";
    co_await iv.tick();  // tick 4 keeps the original schedule: start + 4 periods
    auto at = Clock::now() - start;
    // Tick 4 is due at 2000 ms, about 250 ms after the stall; 1995 ms up to 2500 ms is accepted.
    EXPECT_GE(at, 4 * period - 5ms);
    EXPECT_LT(at, 5 * period);
  });
}

TEST_F(TimerTest, CancelledTickIsNotConsumed) {
  run([&]() -> Task<void> {
    const auto period = 300ms;
    auto start = Clock::now();
    Interval iv(co_await boost::asio::this_coro::executor, period);
    co_await iv.tick();
    // The time-out cancels the wait for tick 1 long before it is due at 300 ms. Had that used the
    // tick up, the next one would come at 600 ms and break the upper bound below.
    EXPECT_FALSE(co_await with_timeout(5ms, iv.tick()));
    co_await iv.tick();  // still tick 1 at start + period, not tick 2
    auto at = Clock::now() - start;
    EXPECT_GE(at, period - 5ms);
    EXPECT_LT(at, 2 * period);
  });
}

TEST_F(TimerTest, SpawnBlockingReturnsValuesAndExceptions) {
  run([&]() -> Task<void> {
    auto main_thread = std::this_thread::get_id();
    auto v = co_await spawn_blocking([&] {
      // The job must run off the thread that is running this body, or it would stall a runtime
      // thread.
      EXPECT_NE(std::this_thread::get_id(), main_thread);
      return std::string("done");
    });
    EXPECT_EQ(v, "done");
    co_await spawn_blocking([] {});
    bool thrown = false;
    try {
      // The explicit int return type keeps this on the path for jobs with a value; a lambda that
      // only throws would otherwise return void.
      co_await spawn_blocking([]() -> int { throw std::runtime_error("blocked"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "blocked";
      if (!thrown) ADD_FAILURE() << "what: " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "other: " << e.what();
    }
    EXPECT_TRUE(thrown);
  });
}

TEST_F(TimerTest, SpawnBlockingForReportsTimeOutWhileTheWorkGoesOn) {
  run([&]() -> Task<void> {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto job = [finished] {
      std::this_thread::sleep_for(100ms);
      finished->store(true);
      return 5;
    };
    auto r = co_await spawn_blocking_for(10ms, std::move(job));
    EXPECT_FALSE(r);
    EXPECT_FALSE(finished->load()) << "the bound lapsed before the work";
    // Polls for at least 200 * 5 ms = 1 s if need be, so a job that was dropped fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 200 && !finished->load(); ++i) co_await sleep_for(5ms);
    EXPECT_TRUE(finished->load()) << "the work kept running after the time-out";
    auto quick = co_await spawn_blocking_for(5s, [] { return 1; });
    EXPECT_EQ(quick, 1);
    EXPECT_TRUE(co_await spawn_blocking_for(5s, [] {}));
  });
}

// A task cancelled while its pool job runs keeps what it holds (here a lock) until the
// job has ended: a second writer never gets the lock while the first one's work goes on.
TEST_F(TimerTest, CancelledWaitForBlockingWorkKeepsItsLockUntilTheWorkEnds) {
  run([&]() -> Task<void> {
    AsyncMutex lock;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The closure is a named local and the task is joined below, so the captures stay alive for as
    // long as the coroutine uses them.
    auto holder = [&lock, release, started, finished]() -> Task<void> {
      auto guard = co_await lock.lock();
      auto job = [release, started, finished] {
        started->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        finished->store(true);
      };
      co_await spawn_blocking(std::move(job));
    };
    auto h = spawn(rt.executor(), holder(), "holder");
    // The abort has to hit a running job, so wait for its start first, with a limit of 2000
    // rounds.
    for (int i = 0; i < 2000 && !started->load(); ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(started->load());
    h.abort();
    for (int i = 0; i < 50; ++i) {
      co_await sleep_for(2ms);
      EXPECT_FALSE(h.is_finished()) << "the task ended while its job still ran";
      EXPECT_TRUE(lock.is_locked()) << "the lock was released while the work it guards still ran";
    }
    // The job loops until this is set, and the aborted task ends only after its job, so the join
    // must come later.
    release->store(true);
    co_await h.join();
    EXPECT_TRUE(finished->load());
    EXPECT_FALSE(lock.is_locked());
  });
}

TEST_F(TimerTest, BlockingPoolGrowsForConcurrentWork) {
  run([&]() -> Task<void> {
    // 32 jobs that only finish together: needs 32 threads at once.
    constexpr int kJobs = 32;
    auto arrived = std::make_shared<std::atomic<int>>(0);
    std::vector<TaskHandle<void>> hs;
    for (int i = 0; i < kJobs; ++i) {
      hs.push_back(spawn(rt.executor(), spawn_blocking([arrived] {
        arrived->fetch_add(1);
        // The limit of 2000 rounds lets the jobs end even if the pool stays too small.
        for (int n = 0; n < 2000 && arrived->load() < kJobs; ++n)
          std::this_thread::sleep_for(1ms);
      }), "blocking"));
    }
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(arrived->load(), kJobs);
    // Each job adds one to arrived even when they run in turn, so it is this count that shows the
    // pool grew to 32 threads.
    EXPECT_GE(blocking_thread_count(), static_cast<std::size_t>(kJobs));
    EXPECT_LE(blocking_thread_count(), kMaxBlockingThreads);
  });
}

}  // namespace
}  // namespace pelorin::runtime::testing
