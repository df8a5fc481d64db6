#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace pelorin::test {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes; true when it held.
// The condition is checked once more at the deadline so a slow poll never loses.
inline bool eventually(const std::function<bool()>& condition, Duration timeout,
                       Duration poll = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace pelorin::test
