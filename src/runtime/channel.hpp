#pragma once
// Bounded multi-producer single-consumer channel.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/detail/counted_handle.hpp"
#include "runtime/detail/ring_queue.hpp"
#include "runtime/detail/wait_core.hpp"
#include "runtime/task.hpp"

namespace pelorin::runtime {

enum class SendError { full, closed };

// A channel's queue, handed whole to a receiver that takes it (Receiver::take_front).
template <class T>
using ChannelBuffer = detail::RingQueue<T>;

namespace detail {
template <class T>
struct ChannelState : WaitCore {
  static constexpr int kReceiver = 0;
  static constexpr int kSenders = 1;

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool closed_locked() const { return closed || senders == 0; }
  bool refuses_locked() const { return closed || !receiver_alive; }

  RingQueue<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
};
// false when the current coroutine has been cancelled.
Task<bool> not_cancelled();
}  // namespace detail

template <class T>
class Sender
    : detail::CountedHandle<detail::ChannelState<T>, detail::SenderCount<detail::ChannelState<T>::kReceiver>> {
  using Handle =
      detail::CountedHandle<detail::ChannelState<T>, detail::SenderCount<detail::ChannelState<T>::kReceiver>>;
  using Handle::st_;

 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : Handle(std::move(st)) {}

  explicit operator bool() const { return st_ != nullptr; }

  // Never waits: full when the buffer is at capacity, closed when the receiver
  // is gone or has closed the channel.
  std::expected<void, SendError> try_send(T value) {
    if (!st_) return std::unexpected(SendError::closed);
    std::lock_guard lock(st_->mu);
    if (st_->refuses_locked()) return std::unexpected(SendError::closed);
    if (st_->queue.size() >= st_->capacity) return std::unexpected(SendError::full);
    st_->queue.push_back(std::move(value));
    st_->wake_one(detail::ChannelState<T>::kReceiver);
    return {};
  }

  // Waits for room. false when the channel is closed (the value is dropped).
  // A cancelled send leaves nothing in the channel.
  Task<bool> send(T item) {
    if (!st_) co_return false;
    auto st = st_;
    // Lambdas below name only locals: g++ 12 binds a coroutine parameter named
    // in a lambda to the caller's object, not to the frame's copy.
    T value = std::move(item);
    for (;;) {
      int outcome = -1;  // 0 closed, 1 sent
      auto attempt = [&] {
        if (st->refuses_locked()) {
          outcome = 0;
        } else if (st->queue.size() < st->capacity) {
          st->queue.push_back(std::move(value));
          st->wake_one(detail::ChannelState<T>::kReceiver);
          outcome = 1;
        }
        return outcome != -1;
      };
      {
        std::lock_guard lock(st->mu);
        attempt();
      }
      if (outcome != -1) co_return outcome == 1;
      co_await st->wait(detail::ChannelState<T>::kSenders, [&] { return attempt(); });
      if (outcome != -1) co_return outcome == 1;
      bool wanted = co_await detail::not_cancelled();
      if (!wanted) {
        // Woken for room we will not use: hand the wake-up on.
        std::lock_guard lock(st->mu);
        st->wake_one(detail::ChannelState<T>::kSenders);
        co_await throw_if_cancelled();
      }
    }
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->refuses_locked();
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }
  std::size_t capacity() const { return st_ ? st_->capacity : 0; }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // nullopt once the channel is closed (all senders gone or close()) and drained.
  // Cancel-safe: a recv that ends by cancellation has taken nothing.
  Task<std::optional<T>> recv() {
    if (!st_) co_return std::nullopt;
    auto st = st_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(st->mu);
        if (!st->queue.empty()) {
          std::optional<T> out(std::move(st->queue.front()));
          st->queue.pop_front();
          st->wake_one(detail::ChannelState<T>::kSenders);
          co_return out;
        }
        if (st->closed_locked()) co_return std::nullopt;
      }
      co_await st->wait(detail::ChannelState<T>::kReceiver,
                        [&] { return !st->queue.empty() || st->closed_locked(); });
    }
  }

  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(st_->queue.front()));
    st_->queue.pop_front();
    st_->wake_one(detail::ChannelState<T>::kSenders);
    return out;
  }

  // Moves up to `max` queued values to the end of `out` under one lock; how many.
  template <class Out>
  std::size_t try_recv_many(Out& out, std::size_t max) {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    std::size_t n = 0;
    while (n < max && !st_->queue.empty()) {
      out.push_back(std::move(st_->queue.front()));
      st_->queue.pop_front();
      ++n;
    }
    for (std::size_t i = 0; i < n && st_->wake_one(detail::ChannelState<T>::kSenders); ++i) {
    }
    return n;
  }

  // Takes up to `max` queued values, oldest first, into `out` under one lock; how
  // many. What `out` held is dropped first (outside the lock), its buffer kept. A
  // queue that fits is swapped with `out` whole: nothing is moved, and the channel
  // goes on in `out`'s buffer, so a receiver that hands the same emptied buffer back
  // each time keeps both allocated. Otherwise the oldest `max` are moved into `out`.
  std::size_t take_front(ChannelBuffer<T>& out, std::size_t max) {
    out.clear();
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    std::size_t n = 0;
    if (st_->queue.size() <= max) {
      st_->queue.swap(out);
      n = out.size();
    } else {
      for (; n < max; ++n) {
        out.push_back(std::move(st_->queue.front()));
        st_->queue.pop_front();
      }
    }
    for (std::size_t i = 0; i < n && st_->wake_one(detail::ChannelState<T>::kSenders); ++i) {
    }
    return n;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->wake_all(detail::ChannelState<T>::kSenders);
    st_->wake_all(detail::ChannelState<T>::kReceiver);
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->closed_locked();
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }

 private:
  void release() {
    if (!st_) return;
    detail::RingQueue<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      st_->closed = true;
      dropped.swap(st_->queue);
      st_->wake_all(detail::ChannelState<T>::kSenders);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace pelorin::runtime
