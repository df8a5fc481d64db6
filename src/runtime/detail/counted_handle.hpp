#pragma once
// Shared part of the copyable channel handles: every copy is counted in the
// shared state under its lock, and dropping a handle uncounts it.
#include <memory>
#include <mutex>
#include <utility>

namespace pelorin::runtime::detail {

// Handles counted in `State::senders`; the last one gone wakes the waiters in
// list `kWake` so they see the end.
template <int kWake>
struct SenderCount {
  template <class State>
  static void add(State& st) {
    ++st.senders;
  }
  template <class State>
  static void drop(State& st) {
    if (--st.senders == 0) st.wake_all(kWake);
  }
};

// Handles counted in `State::receivers`; nothing waits on their number.
struct ReceiverCount {
  template <class State>
  static void add(State& st) {
    ++st.receivers;
  }
  template <class State>
  static void drop(State& st) {
    --st.receivers;
  }
};

// The owner's own constructor from a state takes over a count already made.
template <class State, class Count>
class CountedHandle {
 protected:
  CountedHandle() = default;
  explicit CountedHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  CountedHandle(const CountedHandle& o) : st_(o.st_) { add_ref(); }
  CountedHandle(CountedHandle&& o) noexcept = default;
  CountedHandle& operator=(const CountedHandle& o) {
    if (this != &o) {
      release();
      st_ = o.st_;
      add_ref();
    }
    return *this;
  }
  CountedHandle& operator=(CountedHandle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~CountedHandle() { release(); }

  void add_ref() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    Count::add(*st_);
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      Count::drop(*st_);
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

}  // namespace pelorin::runtime::detail
