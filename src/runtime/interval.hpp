#pragma once
// Periodic ticks on deadlines start + k*period. The first tick is immediate; a
// tick that was missed is delivered late, at once, and the schedule stays put.
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "runtime/task.hpp"

namespace pelorin::runtime {

class Interval {
 public:
  Interval(Executor ex, Duration period);

  // Waits for the next deadline; cancellable (a cancelled tick is not consumed).
  Task<void> tick();
  Duration period() const { return period_; }
  // The next deadline becomes now + period.
  void reset();

 private:
  boost::asio::steady_timer timer_;
  Duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace pelorin::runtime
