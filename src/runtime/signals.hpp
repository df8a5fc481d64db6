#pragma once
// Process signals as events on the runtime.
#include <initializer_list>
#include <memory>
#include <string>

#include "runtime/task.hpp"

namespace pelorin::runtime {

// From its construction on, the given signals no longer take their default action
// (ending the process): each one that arrives is kept for wait(), including one
// that arrives before anybody waits.
class SignalWaiter {
 public:
  SignalWaiter(Executor ex, std::initializer_list<int> signals);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The number of the next signal that arrived.
  Task<int> wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "SIGTERM", "SIGINT", or "signal N".
std::string signal_name(int signal);

}  // namespace pelorin::runtime
