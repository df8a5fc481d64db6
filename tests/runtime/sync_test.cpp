/*
 * Checks the async mutex, reader-writer lock and semaphore by making tasks contend for them on the
 * fixture's four-thread runtime. Most tests take a guard or permit in the body, spawn contenders,
 * sleep a few milliseconds so that these get to queue, then release or abort and look at who gets
 * in. The contenders hold references to locals of the body, so the body must join them before it
 * returns.
 */
#include <atomic>
#include <thread>

#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "test_support.hpp"

namespace pelorin::runtime::testing {
namespace {

using SyncTest = RuntimeTest;

TEST_F(SyncTest, MutexIsFifoAndTryLockCannotOvertake) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    auto first = co_await m.lock();
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock());
    std::vector<int> order;
    std::mutex order_mu;
    std::vector<TaskHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      // The lambda gets everything as parameters because the closure is a temporary that dies with
      // this statement while the coroutine runs on: captures would dangle, but parameters live in
      // the coroutine's frame.
      hs.push_back(spawn(rt.executor(), [](AsyncMutex& m, std::vector<int>& order, std::mutex& mu,
                                           int i) -> Task<void> {
        auto g = co_await m.lock();
        {
          // This std::mutex is released before the sleep below: the task may resume on another
          // thread, and a std::mutex must be unlocked by the thread that locked it.
          std::lock_guard l(mu);
          order.push_back(i);
        }
        co_await sleep_for(std::chrono::microseconds(200));
      }(m, order, order_mu, i), "locker"));
      co_await sleep_for(2ms);  // queue them in a known order
    }
    first.unlock();
    EXPECT_FALSE(m.try_lock()) << "the lock went to the first waiter, not to us";
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m.is_locked());
  });
}

TEST_F(SyncTest, MutexTimeLimitAndCancelledWaiterLeavesQueue) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    auto g = co_await m.lock();
    EXPECT_FALSE(co_await m.lock_for(10ms));
    auto waiter = spawn(rt.executor(), [](AsyncMutex& m) -> Task<void> { auto g = co_await m.lock(); }(m), "w");
    co_await sleep_for(5ms);
    waiter.abort();
    EXPECT_EQ((co_await waiter.join()).status, JoinStatus::cancelled);
    // Had the aborted waiter stayed in the queue, this unlock would pass the lock to it and the
    // try_lock would fail.
    g.unlock();
    EXPECT_TRUE(m.try_lock()) << "a cancelled waiter must not keep the lock";
  });
}

TEST_F(SyncTest, MutexStressAcrossThreads) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    long counter = 0;  // guarded by m only
    constexpr int kTasks = 16, kRounds = 500;
    std::vector<TaskHandle<void>> hs;
    for (int t = 0; t < kTasks; ++t) {
      hs.push_back(spawn(rt.executor(), [](AsyncMutex& m, long& c) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          if (i % 3 == 0) {
            auto g = co_await m.lock_for(10s);
            // With a suspension between the read and the write, two tasks inside together would
            // both store the same v + 1, and the total would fall short of 16 * 500 = 8000.
            long v = c;
            co_await sleep_for(Duration::zero());
            c = v + 1;
          } else {
            auto g = co_await m.lock();
            ++c;
          }
        }
      }(m, counter), "stress"));
    }
    for (auto& h : hs) EXPECT_EQ((co_await h.join()).status, JoinStatus::returned);
    EXPECT_EQ(counter, long{kTasks} * kRounds);
  });
}

TEST_F(SyncTest, RwLockReadersShareAndWaitingWriterHoldsBackNewReaders) {
  run([&]() -> Task<void> {
    AsyncRwLock lock;
    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();
    EXPECT_TRUE(r2);
    EXPECT_FALSE(lock.try_write());
    std::atomic<bool> wrote{false};
    auto writer = spawn(rt.executor(), [](AsyncRwLock& l, std::atomic<bool>& w) -> Task<void> {
      auto g = co_await l.write();
      w = true;
    }(lock, wrote), "writer");
    co_await sleep_for(5ms);
    EXPECT_FALSE(lock.try_read()) << "a queued writer goes first";
    EXPECT_FALSE(co_await lock.read_for(5ms));
    r1.unlock();
    co_await sleep_for(5ms);
    EXPECT_FALSE(wrote);
    // The writer now waits for this last read guard alone.
    r2.reset();
    co_await writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(lock.try_write());
  });
}

TEST_F(SyncTest, RwLockCancelledWriterUnblocksReaders) {
  run([&]() -> Task<void> {
    AsyncRwLock lock;
    auto r = co_await lock.read();
    auto writer = spawn(rt.executor(), [](AsyncRwLock& l) -> Task<void> { auto g = co_await l.write(); }(lock), "w");
    co_await sleep_for(5ms);
    auto reader = spawn(rt.executor(), [](AsyncRwLock& l) -> Task<void> { auto g = co_await l.read(); }(lock), "r");
    co_await sleep_for(5ms);
    EXPECT_FALSE(reader.is_finished());
    writer.abort();
    co_await writer.join();
    // r is still held, so the reader can only get in beside it, once the aborted writer has left
    // the queue. The bound turns a stuck reader into an empty result instead of a hang.
    auto rr = co_await reader.join_for(5s);
    CO_ASSERT(rr, "");
    EXPECT_EQ(rr->status, JoinStatus::returned);
  });
}

TEST_F(SyncTest, SemaphorePermits) {
  run([&]() -> Task<void> {
    AsyncSemaphore sem(2);
    auto a = co_await sem.acquire();
    auto b = sem.try_acquire();
    CO_ASSERT(b, "");
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_FALSE(co_await sem.acquire_for(5ms));
    auto later = spawn(rt.executor(), [](AsyncSemaphore& s) -> Task<bool> {
      auto p = co_await s.acquire();
      co_return static_cast<bool>(p);
    }(sem), "later");
    co_await sleep_for(5ms);
    EXPECT_FALSE(later.is_finished());
    {
      auto moved = std::move(a);  // moving a permit does not release it
      EXPECT_EQ(sem.available(), 0u);
    }
    EXPECT_EQ((co_await later.join()).value, true);
    // The permit from a went to later when moved left its block, and later gave it back on
    // finishing; b still holds the other, so 2 - 1 = 1.
    EXPECT_EQ(sem.available(), 1u);
  });
}

// Guards are released from another thread than the one that took them.
TEST_F(SyncTest, GuardReleasedFromAnotherThread) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    auto g = co_await m.lock();
    std::thread([g = std::move(g)]() mutable { g.unlock(); }).join();
    auto again = co_await m.lock_for(5s);
    EXPECT_TRUE(again);
  });
}

}  // namespace
}  // namespace pelorin::runtime::testing
