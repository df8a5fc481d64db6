#pragma once
// A sleep that other tasks or threads can cut short. Loops that wake on a period
// and, rarely, on an event pay one timer per period this way: no racing tasks,
// and no exception for the branch that lost.
#include <chrono>
#include <memory>

#include "runtime/task.hpp"

namespace pelorin::runtime {

class Wakeup {
 public:
  Wakeup();

  // Sleeps until `deadline` or a notify(). true when notified, also by a notify()
  // that came since the previous wait returned; false when the deadline passed.
  // One waiting task at a time, always on the same executor. Copies share one
  // wake-up. Throws operation_aborted only when the waiting task is cancelled.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Any thread, any time.
  void notify() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The first point after `now` on a grid of `period` steps of the steady clock.
// Loops polling on one period that wait for these points wake together: one
// timer expiry of their thread serves them all, however many there are.
std::chrono::steady_clock::time_point next_on_grid(
    std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace pelorin::runtime
