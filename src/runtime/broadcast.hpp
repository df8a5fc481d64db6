#pragma once
// Broadcast channel: every receiver sees every value unless it falls more than
// `capacity` values behind, in which case it is told how many it missed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <stdexcept>

#include "runtime/detail/counted_handle.hpp"
#include "runtime/detail/wait_core.hpp"
#include "runtime/task.hpp"

namespace pelorin::runtime {

struct RecvError {
  enum Kind { lagged, closed, empty } kind;
  std::uint64_t skipped = 0;  // values missed (lagged)
};

namespace detail {
template <class T>
struct BroadcastState : WaitCore {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  std::deque<T> ring;       // ring.front() has sequence number `head`
  std::uint64_t head = 0;
  std::uint64_t tail = 0;   // sequence number of the next value sent
  std::size_t receivers = 0;
  std::size_t senders = 1;
};
}  // namespace detail

template <class T>
class BroadcastReceiver : detail::CountedHandle<detail::BroadcastState<T>, detail::ReceiverCount> {
  using Handle = detail::CountedHandle<detail::BroadcastState<T>, detail::ReceiverCount>;
  using Handle::st_;

 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : Handle(std::move(st)), next_(next) {}

  explicit operator bool() const { return st_ != nullptr; }

  // lagged{n}: n values were overwritten before this receiver saw them; the
  // next recv continues from the oldest value still held. closed: every
  // sender is gone and everything was received. Cancel-safe.
  Task<std::expected<T, RecvError>> recv() {
    if (!st_) co_return std::unexpected(RecvError{RecvError::closed, 0});
    auto st = st_;
    for (;;) {
      co_await throw_if_cancelled();
      auto got = try_recv();
      if (got || got.error().kind != RecvError::empty) co_return got;
      auto* self = this;  // lambdas must not name coroutine parameters, `this` included (g++ 12)
      co_await st->wait(0, [&] { return self->next_ < st->tail || st->senders == 0; });
    }
  }

  std::expected<T, RecvError> try_recv() {
    if (!st_) return std::unexpected(RecvError{RecvError::closed, 0});
    std::lock_guard lock(st_->mu);
    if (next_ < st_->head) {
      std::uint64_t skipped = st_->head - next_;
      next_ = st_->head;
      return std::unexpected(RecvError{RecvError::lagged, skipped});
    }
    if (next_ < st_->tail) {
      T value = st_->ring[next_ - st_->head];
      ++next_;
      return value;
    }
    if (st_->senders == 0) return std::unexpected(RecvError{RecvError::closed, 0});
    return std::unexpected(RecvError{RecvError::empty, 0});
  }

  // A new receiver at the current end of the stream.
  BroadcastReceiver resubscribe() const {
    if (!st_) return {};
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver(st_, st_->tail);
  }

 private:
  std::uint64_t next_ = 0;
};

template <class T>
class Broadcast : detail::CountedHandle<detail::BroadcastState<T>, detail::SenderCount<0>> {
  using Handle = detail::CountedHandle<detail::BroadcastState<T>, detail::SenderCount<0>>;
  using Handle::st_;

 public:
  explicit Broadcast(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    st_ = std::make_shared<detail::BroadcastState<T>>(capacity);
  }

  // Returns the number of receivers that will see the value; 0 = none (dropped).
  std::size_t send(T value) {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    if (st_->receivers == 0) return 0;
    st_->ring.push_back(std::move(value));
    ++st_->tail;
    if (st_->ring.size() > st_->capacity) {
      st_->ring.pop_front();
      ++st_->head;
    }
    st_->wake_all(0);
    return st_->receivers;
  }

  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->tail);
  }

  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
};

}  // namespace pelorin::runtime
