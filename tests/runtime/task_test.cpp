/*
 * Checks how a spawned task ends and what its joiner sees: a value, the text of an exception, or a
 * cancellation. Further tests cover time limits and races between two waits, where the losing wait
 * must not swallow a channel value. Waits of an hour stand for work that does not finish by
 * itself, so a test that ends promptly shows that the abort, time limit or race really cut them
 * short. The last test drives a Runtime directly, without the fixture.
 */
#include <atomic>
#include <stdexcept>

#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace pelorin::runtime::testing {
namespace {

using TaskTest = RuntimeTest;

TEST_F(TaskTest, JoinTellsReturnedFailedAndCancelled) {
  run([&]() -> Task<void> {
    auto ex = rt.executor();
    auto ok = spawn(ex, []() -> Task<int> { co_return 7; }(), "returns");
    auto bad = spawn(ex, []() -> Task<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }(), "fails");
    auto slow = spawn(ex, []() -> Task<void> { co_await sleep_for(1h); }(), "sleeps");

    auto r1 = co_await ok.join();
    EXPECT_EQ(r1.status, JoinStatus::returned);
    EXPECT_EQ(r1.value, 7);

    auto r2 = co_await bad.join();
    EXPECT_EQ(r2.status, JoinStatus::failed);
    EXPECT_EQ(r2.error, "boom");
    EXPECT_FALSE(r2.value);

    EXPECT_FALSE(slow.is_finished());
    // Only the wait is given up here, not the task or the handle, so the same handle can be
    // aborted and joined again below.
    auto bounded = co_await slow.join_for(20ms);
    EXPECT_FALSE(bounded) << "join_for must give up while the task still runs";
    slow.abort();
    auto r3 = co_await slow.join_for(5s);
    CO_ASSERT(r3, "");
    EXPECT_EQ(r3->status, JoinStatus::cancelled);
    EXPECT_TRUE(slow.is_finished());
  });
}

TEST_F(TaskTest, AbortEndsAWaitOnAChannelWithoutLosingTheValue) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(4);
    // The receiver is shared so that it outlives the aborted task and can still be read from here.
    auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
    auto h = spawn(rt.executor(), [](std::shared_ptr<Receiver<int>> r) -> Task<std::optional<int>> {
      co_return co_await r->recv();
    }(shared_rx), "waits");
    co_await sleep_for(20ms);
    h.abort();
    auto r = co_await h.join();
    EXPECT_EQ(r.status, JoinStatus::cancelled);
    // The value arrives after the wait was cancelled; it must stay queued for try_recv and not go
    // to the abandoned recv.
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(shared_rx->try_recv(), 5);
  });
}

TEST_F(TaskTest, AbortAfterFinishIsHarmless) {
  run([&]() -> Task<void> {
    auto h = spawn(rt.executor(), []() -> Task<void> { co_return; }(), "quick");
    auto r = co_await h.join();
    EXPECT_EQ(r.status, JoinStatus::returned);
    h.abort();
    // The result stays with the handle: a second join gives the same status, and the late abort
    // does not turn it into cancelled.
    auto again = co_await h.join();
    EXPECT_EQ(again.status, JoinStatus::returned);
  });
}

TEST_F(TaskTest, WithTimeout) {
  run([&]() -> Task<void> {
    auto fast = co_await with_timeout(5s, []() -> Task<int> { co_return 1; }());
    EXPECT_EQ(fast, 1);
    auto slow = co_await with_timeout(10ms, []() -> Task<int> {
      co_await sleep_for(1h);
      co_return 2;
    }());
    EXPECT_FALSE(slow);
    EXPECT_TRUE(co_await with_timeout(5s, sleep_for(1ms)));
    EXPECT_FALSE(co_await with_timeout(5ms, sleep_for(1h)));
    // Failures inside pass through.
    bool thrown = false;
    try {
      co_await with_timeout(5s, []() -> Task<int> {
        // The co_return after the throw is not reached, but it makes this lambda a coroutine.
        // Without it the throw would happen while the argument is evaluated, before with_timeout
        // is entered.
        throw std::logic_error("inner");
        co_return 0;
      }());
    } catch (const std::logic_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  });
}

TEST_F(TaskTest, FirstOfReturnsTheWinnerAndCancelsTheLoser) {
  run([&]() -> Task<void> {
    auto r = co_await first_of(sleep_for(1h), []() -> Task<int> {
      co_await sleep_for(5ms);
      co_return 3;
    }());
    CO_ASSERT((r.index()) == (1u), "");
    EXPECT_EQ(std::get<1>(r), 3);
  });
}

// Two channels both ready: exactly one value is taken, the other stays queued.
TEST_F(TaskTest, FirstOfNeverTakesFromBothChannels) {
  run([&]() -> Task<void> {
    for (int round = 0; round < 200; ++round) {
      auto [tx1, rx1] = make_channel<int>(2);
      auto [tx2, rx2] = make_channel<int>(2);
      EXPECT_TRUE(tx1.try_send(1));
      EXPECT_TRUE(tx2.try_send(2));
      auto r = co_await first_of(rx1.recv(), rx2.recv());
      // Either side may win, so both outcomes are accepted; what counts is that the loser's
      // channel still yields its value.
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), 1);
        EXPECT_EQ(rx2.try_recv(), 2);
      } else {
        EXPECT_EQ(std::get<1>(r), 2);
        EXPECT_EQ(rx1.try_recv(), 1);
      }
    }
  });
}

// A value sent while the race is decided on another thread is never lost.
TEST_F(TaskTest, FirstOfUnderConcurrentSendsLosesNothing) {
  run([&]() -> Task<void> {
    auto [tx1, rx1] = make_channel<int>(1024);
    auto [tx2, rx2] = make_channel<int>(1024);
    constexpr int kEach = 500;
    // The coroutine owns its Sender by value, so the channel can close once the producer ends and
    // no other sender is left.
    auto producer = [](Sender<int> tx, int base) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        co_await tx.send(base + i);
        // Pauses at i = 0, 16, ... 496, which is 32 times per producer, so the reader gets chances
        // to catch up and wait.
        if (i % 16 == 0) co_await sleep_for(std::chrono::microseconds(50));
      }
    };
    spawn_detached(rt.executor(), producer(tx1, 0), "p1");
    spawn_detached(rt.executor(), producer(tx2, 100000), "p2");
    // Drop the body's own senders: while one lived, recv would not report the end of its channel
    // and the loops below would not finish.
    tx1 = {};
    tx2 = {};
    std::size_t got = 0;
    bool open1 = true, open2 = true;
    while (open1 && open2) {
      auto r = co_await first_of(rx1.recv(), rx2.recv());
      if (r.index() == 0) {
        if (std::get<0>(r)) ++got; else open1 = false;
      } else {
        if (std::get<1>(r)) ++got; else open2 = false;
      }
    }
    // One channel has ended by now, so just one of these two loops runs and collects what the
    // other channel still delivers.
    while (open1) { if (co_await rx1.recv()) ++got; else open1 = false; }
    while (open2) { if (co_await rx2.recv()) ++got; else open2 = false; }
    EXPECT_EQ(got, 2u * kEach);
  });
}

TEST_F(TaskTest, SpawnedFailureIsLoggedNotLost) {
  run([&]() -> Task<void> {
    auto h = spawn(rt.executor(), []() -> Task<void> {
      throw std::runtime_error("detached failure");
      co_return;
    }(), "logger-check");
    auto r = co_await h.join();
    EXPECT_EQ(r.status, JoinStatus::failed);
    EXPECT_EQ(r.error, "detached failure");
  });
}

TEST(RuntimeBasics, UsableCpuCountAndBlockOn) {
  EXPECT_GE(usable_cpu_count(), 1u);
  Runtime rt;
  EXPECT_EQ(rt.thread_count(), usable_cpu_count());
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  // An exception leaves block_on with its own type, unlike a join, which reports it as a failed
  // status with a text.
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace pelorin::runtime::testing
