#pragma once
// Watch: the latest value with a version; receivers wait for a newer one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/detail/counted_handle.hpp"
#include "runtime/detail/wait_core.hpp"
#include "runtime/task.hpp"

namespace pelorin::runtime {

namespace detail {
template <class T>
struct WatchState : WaitCore {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchSender;

template <class T>
class WatchReceiver : detail::CountedHandle<detail::WatchState<T>, detail::ReceiverCount> {
  using Handle = detail::CountedHandle<detail::WatchState<T>, detail::ReceiverCount>;
  using Handle::st_;

 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : Handle(std::move(st)), seen_(seen) {}

  explicit operator bool() const { return st_ != nullptr; }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // Returns the value and marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }
  bool sender_gone() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0;
  }

  // true once a value newer than the last seen one is present (and marks it
  // seen); false when every sender is gone and nothing new is left. Cancel-safe.
  Task<bool> changed() {
    auto st = st_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->senders == 0) co_return false;
      }
      auto* self = this;  // lambdas must not name coroutine parameters, `this` included (g++ 12)
      co_await st->wait(0, [&] { return st->version != self->seen_ || st->senders == 0; });
    }
  }

 private:
  friend class WatchSender<T>;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender : detail::CountedHandle<detail::WatchState<T>, detail::SenderCount<0>> {
  using Handle = detail::CountedHandle<detail::WatchState<T>, detail::SenderCount<0>>;
  using Handle::st_;

 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : Handle(std::move(st)) {}

  explicit operator bool() const { return st_ != nullptr; }

  // Stores the value even when no receiver is left.
  void send(T value) {
    [[maybe_unused]] T old = [&] {
      std::lock_guard lock(st_->mu);
      T prev = std::exchange(st_->value, std::move(value));
      ++st_->version;
      st_->wake_all(0);
      return prev;
    }();
  }
  // Changes the value in place under the lock; `f` must not block.
  template <class F>
  void send_modify(F&& f) {
    std::lock_guard lock(st_->mu);
    std::forward<F>(f)(st_->value);
    ++st_->version;
    st_->wake_all(0);
  }
  // Read-modify-write under the lock; receivers hear of it only when `f` returns
  // true (it changed something). `f` must not block. Returns what `f` returned.
  template <class F>
  bool send_if_modified(F&& f) {
    std::lock_guard lock(st_->mu);
    if (!std::forward<F>(f)(st_->value)) return false;
    ++st_->version;
    st_->wake_all(0);
    return true;
  }
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // New receivers have seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return WatchReceiver<T>(st_, st_->version);
  }
  // true when `rx` receives this sender's values.
  bool feeds(const WatchReceiver<T>& rx) const { return st_ && rx.st_ == st_; }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  st->receivers = 1;
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace pelorin::runtime
