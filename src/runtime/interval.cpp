/*
 * Drives one steady timer from a stored deadline, first set at construction.
 */
#include "runtime/interval.hpp"

#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>

namespace pelorin::runtime {

Interval::Interval(Executor ex, Duration period)
    : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {
  if (period <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // Reached only when the wait did not throw; adding to the old deadline, not to now, prevents
  // drift.
  next_ += period_;
}

void Interval::reset() { next_ = std::chrono::steady_clock::now() + period_; }

}  // namespace pelorin::runtime
