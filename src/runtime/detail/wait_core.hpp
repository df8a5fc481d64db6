#pragma once
// Non-template core of every waiting primitive: lists of suspended coroutines
// guarded by one mutex, woken from any thread, removed on cancellation.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/adaptive_mutex.hpp"
#include "runtime/task.hpp"

namespace pelorin::runtime::detail {

// Asio's co_spawn awaits once more after the spawned body ends and would throw
// there (terminating) if the body was cancelled without ever suspending; every
// body we spawn is wrapped so that it ends with throw_if_cancelled(false).
Task<void> shielded(Task<void> body);

class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  static constexpr int kLists = 2;

  WaitCore();
  virtual ~WaitCore();
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;

  // Guards the owner's state and the waiter lists. Never held across co_await.
  mutable AdaptiveMutex mu;

  // Suspends in `list` until woken, unless `ready()` (called with `mu` held)
  // returns true first. `weight` is kept for the owner (see front_weight).
  // Throws operation_aborted when the coroutine is cancelled while waiting; a
  // waiter that was already woken resumes normally.
  Task<void> wait(int list, std::function<bool()> ready, std::size_t weight = 0);

  // The following are called with `mu` held.
  bool wake_one(int list);
  void wake_all(int list);
  bool has_waiters(int list) const;
  std::size_t front_weight(int list) const;

 protected:
  // Called with `mu` held after a waiter left `list` because it was cancelled.
  virtual void on_waiter_cancelled(int /*list*/) {}

 private:
  friend struct WaitCoreAccess;
  struct Lists;
  std::unique_ptr<Lists> lists_;
};

}  // namespace pelorin::runtime::detail
