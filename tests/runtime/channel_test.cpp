#include <atomic>
#include <set>
#include <string>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace pelorin::runtime::testing {
namespace {

using ChannelTest = RuntimeTest;

TEST_F(ChannelTest, TrySendReportsFullThenClosed) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::full);
  EXPECT_EQ(tx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SendError::closed);
  // Closing keeps what was queued.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// The queue is a ring: values go round its end and it grows while wrapped, in order,
// and every value left in it is released with the receiver.
TEST_F(ChannelTest, QueueWrapsAndGrowsInOrderAndReleasesWhatIsLeft) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = make_channel<std::pair<int, std::shared_ptr<int>>>(100);
  int next_in = 0;
  int next_out = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send({next_in++, token}));
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = rx.try_recv();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->first, next_out++);
    }
  };
  // Round the first buffer a few times, then grow it twice while its start is not at 0.
  for (int round = 0; round < 5; ++round) {
    put(6);
    take(5);
  }
  put(30);
  take(10);
  put(40);
  std::vector<std::pair<int, std::shared_ptr<int>>> many;
  EXPECT_EQ(rx.try_recv_many(many, 7), 7u);
  for (auto& v : many) EXPECT_EQ(v.first, next_out++);
  many.clear();
  take(3);
  EXPECT_EQ(tx.size(), static_cast<std::size_t>(next_in - next_out));
  EXPECT_GT(token.use_count(), 50);
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
}

// A value that counts how often it is moved.
struct Moved {
  explicit Moved(int v, int* counter) : value(v), moves(counter) {}
  Moved(Moved&& o) noexcept : value(o.value), moves(o.moves) { ++*moves; }
  Moved& operator=(Moved&& o) noexcept {
    value = o.value;
    moves = o.moves;
    ++*moves;
    return *this;
  }
  int value;
  int* moves;
};

// A take of a queue that fits hands it over whole: no value moves, and with the
// emptied buffer handed back each time, sends into it move nothing either once both
// buffers have grown (one move per send, into its place). A queue longer than the
// take gives its oldest, each moved once. Values keep their order throughout.
TEST_F(ChannelTest, TakeFrontSwapsAQueueThatFitsAndMovesOnlyTheOldestOfOneThatDoesNot) {
  int moves = 0;
  auto [tx, rx] = make_channel<Moved>(1000);
  ChannelBuffer<Moved> out;
  int next_in = 0;
  int next_out = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send(Moved(next_in++, &moves)));
  };
  auto check = [&](std::size_t n) {
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i].value, next_out++);
  };
  // Warm-up: both buffers grow to hold 600.
  for (int round = 0; round < 2; ++round) {
    put(600);
    ASSERT_EQ(rx.take_front(out, 1000), 600u);
    check(600);
  }
  struct Step {
    int sent;
    std::size_t most;
    std::size_t taken;
    int moves;  // by the sends and the take together
  };
  const Step steps[] = {
      {500, 1000, 500, 500},  // fits: swapped
      {600, 600, 600, 600},   // exactly fits
      {550, 200, 200, 750},   // the oldest 200 moved out, 350 stay
      {0, 1000, 350, 0},      // the rest, swapped
      {1, 1, 1, 1},
      {0, 5, 0, 0},
  };
  for (const auto& st : steps) {
    moves = 0;
    put(st.sent);
    EXPECT_EQ(rx.take_front(out, st.most), st.taken) << st.sent << " sent, " << st.most << " at most";
    EXPECT_EQ(moves, st.moves) << st.sent << " sent, " << st.most << " at most";
    check(st.taken);
    EXPECT_EQ(tx.size(), static_cast<std::size_t>(next_in - next_out));
  }
  EXPECT_EQ(next_out, next_in);
}

TEST_F(ChannelTest, DroppedReceiverClosesForSenders) {
  auto [tx, rx] = make_channel<std::string>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send("x").error(), SendError::closed);
  run([&]() -> Task<void> { EXPECT_FALSE(co_await tx.send("y")); });
}

TEST_F(ChannelTest, RecvDrainsThenSeesCloseWhenLastSenderGoes) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(8);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    tx = {};
    EXPECT_FALSE(rx.is_closed()) << "one sender is still there";
    spawn_detached(rt.executor(), [](Sender<int> s) -> Task<void> {
      co_await sleep_for(10ms);
      s.try_send(3);
    }(std::move(tx2)), "last-sender");
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST_F(ChannelTest, SendWaitsForRoomAndCancelledSendLeavesNothing) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // Times out while full: the value must not appear later.
    EXPECT_FALSE(co_await with_timeout(10ms, tx.send(2)));
    EXPECT_EQ(rx.size(), 1u);
    auto waiting = spawn(rt.executor(), tx.send(3), "sender");
    co_await sleep_for(10ms);
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_EQ(co_await rx.recv(), 1);
    auto r = co_await waiting.join();
    EXPECT_EQ(r.value, true);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  });
}

TEST_F(ChannelTest, CancelledRecvKeepsTheValueForTheNextRecv) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(4);
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(co_await with_timeout(std::chrono::microseconds(100), rx.recv()));
    }
    EXPECT_TRUE(tx.try_send(9));
    EXPECT_EQ(co_await rx.recv(), 9);
  });
}

// Senders that gave up while waiting must not strand the others.
TEST_F(ChannelTest, WakeupPassesOnWhenAWaitingSenderIsCancelled) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    auto a = spawn(rt.executor(), tx.send(1), "a");
    co_await sleep_for(5ms);
    auto b = spawn(rt.executor(), tx.send(2), "b");
    co_await sleep_for(5ms);
    a.abort();
    EXPECT_EQ((co_await a.join()).status, JoinStatus::cancelled);
    EXPECT_EQ(co_await rx.recv(), 0);
    auto rb = co_await b.join_for(5s);
    CO_ASSERT(rb, "");
    EXPECT_EQ(rb->value, true);
    EXPECT_EQ(co_await rx.recv(), 2);
  });
}

TEST_F(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  run([&]() -> Task<void> {
    constexpr int kProducers = 8, kEach = 2000;
    auto [tx, rx] = make_channel<int>(16);
    for (int p = 0; p < kProducers; ++p) {
      spawn_detached(rt.executor(), [](Sender<int> s, int p) -> Task<void> {
        for (int i = 0; i < kEach; ++i) {
          if (i % 2 == 0) {
            co_await s.send(p * kEach + i);
          } else {
            while (!s.try_send(p * kEach + i)) co_await sleep_for(std::chrono::microseconds(20));
          }
        }
      }(tx, p), "producer");
    }
    tx = {};
    std::vector<bool> seen(kProducers * kEach);
    int count = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_FALSE(seen[*v]);
      seen[*v] = true;
      ++count;
    }
    EXPECT_EQ(count, kProducers * kEach);
  });
}

TEST_F(ChannelTest, BroadcastLagThenContinuesFromOldest) {
  run([&]() -> Task<void> {
    Broadcast<int> bc(3);
    EXPECT_EQ(bc.send(0), 0u) << "no receivers yet";
    auto fast = bc.subscribe();
    auto slow = bc.subscribe();
    EXPECT_EQ(bc.receiver_count(), 2u);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(bc.send(i), 2u);
      auto v = co_await fast.recv();
      CO_ASSERT(v, "");
      EXPECT_EQ(*v, i);
    }
    auto lag = co_await slow.recv();
    CO_ASSERT(!(lag), "");
    EXPECT_EQ(lag.error().kind, RecvError::lagged);
    EXPECT_EQ(lag.error().skipped, 2u);
    for (int i = 3; i <= 5; ++i) {
      auto v = co_await slow.recv();
      CO_ASSERT(v, "");
      EXPECT_EQ(*v, i);
    }
    EXPECT_EQ(slow.try_recv().error().kind, RecvError::empty);
  });
}

TEST_F(ChannelTest, BroadcastWaitsCancelsAndCloses) {
  run([&]() -> Task<void> {
    auto bc = std::make_optional<Broadcast<std::string>>(4);
    auto rx = bc->subscribe();
    EXPECT_FALSE(co_await with_timeout(5ms, rx.recv()));
    spawn_detached(rt.executor(), [](Broadcast<std::string> b) -> Task<void> {
      co_await sleep_for(5ms);
      b.send("late");
    }(*bc), "bc-sender");
    auto v = co_await rx.recv();
    CO_ASSERT(v, "");
    EXPECT_EQ(*v, "late");
    bc->send("last");
    bc.reset();  // every sender gone: drain, then closed
    co_await sleep_for(10ms);
    auto last = co_await rx.recv();
    CO_ASSERT(last, "");
    EXPECT_EQ(*last, "last");
    auto closed = co_await rx.recv();
    CO_ASSERT(!(closed), "");
    EXPECT_EQ(closed.error().kind, RecvError::closed);
  });
}

TEST_F(ChannelTest, WatchVersionsChangedAndSenderGone) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_watch<int>(1);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(tx.receiver_count(), 1u);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_FALSE(co_await with_timeout(5ms, rx.changed()));
    tx.send(2);
    tx.send(3);  // only the latest is kept
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(rx.has_changed());
    tx.send_modify([](int& v) { v += 10; });
    EXPECT_EQ(rx2.borrow_and_update(), 13);
    EXPECT_FALSE(rx2.has_changed());
    // A conditional write that leaves the value as it is wakes nobody.
    EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 0; }));
    EXPECT_FALSE(rx2.has_changed());
    EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v == 14; }));
    EXPECT_TRUE(rx2.has_changed());
    EXPECT_EQ(rx2.borrow_and_update(), 14);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 14);
    spawn_detached(rt.executor(), [](WatchSender<int> s) -> Task<void> {
      co_await sleep_for(5ms);
      s.send(20);
    }(std::move(tx)), "watch-sender");
    EXPECT_TRUE(co_await rx2.changed());
    EXPECT_EQ(rx2.borrow(), 20);
    EXPECT_FALSE(co_await rx2.changed()) << "sender gone, nothing new";
    EXPECT_TRUE(co_await rx.changed()) << "an unseen value still counts after the sender left";
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 20);
  });
}

TEST_F(ChannelTest, WatchStopSignalWakesEveryWaiter) {
  run([&]() -> Task<void> {
    auto [stop_tx, stop_rx] = make_watch(false);
    std::vector<TaskHandle<bool>> waiters;
    for (int i = 0; i < 16; ++i) {
      waiters.push_back(spawn(rt.executor(), [](WatchReceiver<bool> r) -> Task<bool> {
        while (!r.borrow_and_update()) {
          if (!co_await r.changed()) co_return false;
        }
        co_return true;
      }(stop_rx), "stop-waiter"));
    }
    co_await sleep_for(5ms);
    stop_tx.send(true);
    for (auto& w : waiters) EXPECT_EQ((co_await w.join()).value, true);
  });
}

// A watch raced against a timer over and over while another task keeps
// sending: the loser's cancelled wait must leave the watch usable (borrow,
// changed) and every value must become visible.
TEST_F(ChannelTest, WatchRacedAgainstTimerStaysUsable) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_watch<int>(0);
    constexpr int kLast = 2000;
    auto sender = spawn(rt.executor(), [](WatchSender<int> s) -> Task<void> {
      for (int i = 1; i <= kLast; ++i) {
        s.send(i);
        if (i % 16 == 0) co_await sleep_for(std::chrono::microseconds(50));
      }
    }(std::move(tx)), "watch-sender");
    int seen = 0;
    int rounds = 0;
    for (;;) {
      ++rounds;
      auto changed = rx.changed();
      auto timer = sleep_for(std::chrono::microseconds(100));
      auto r = co_await first_of(std::move(changed), std::move(timer));
      const int now = rx.borrow();
      CO_ASSERT(now >= seen, "values only grow");
      seen = now;
      if (r.index() == 0 && !std::get<0>(r)) break;  // sender gone, nothing new
    }
    EXPECT_EQ(seen, kLast);
    EXPECT_GT(rounds, 1);
    auto joined = co_await sender.join();
    EXPECT_EQ(joined.status, JoinStatus::returned);
  });
}

}  // namespace
}  // namespace pelorin::runtime::testing
