#include "runtime/wakeup.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/context_gate.hpp"

namespace pelorin::runtime {

namespace asio = boost::asio;

// Every use of the timer object is under `mu`, so a notify() from any thread may
// cancel the wait directly, with no hop to the waiter's executor.
struct Wakeup::State {
  std::mutex mu;
  bool pending = false;  // a notify() not yet reported by a wait
  bool armed = false;    // a wait is on the timer
  std::shared_ptr<detail::ContextGate> gate;
  std::optional<asio::steady_timer> timer;
};

Wakeup::Wakeup() : st_(std::make_shared<State>()) {}

Task<bool> Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto st = st_;
  auto until = deadline;  // lambdas must not name coroutine parameters (g++ 12)
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(st->mu);
    if (st->pending) {
      st->pending = false;
      co_return true;
    }
    if (!st->timer) {
      st->timer.emplace(ex);
      st->gate = detail::gate_of(ex);
    }
  }
  boost::system::error_code ec;
  // Armed and started under the lock: a notify() either comes before (and is seen
  // as pending) or cancels this very wait.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard lock(st->mu);
        if (st->pending) until = std::chrono::steady_clock::time_point::min();
        st->timer->expires_at(until);
        st->armed = true;
        st->timer->async_wait(std::move(handler));
      },
      token);
  bool notified;
  {
    std::lock_guard lock(st->mu);
    st->armed = false;
    notified = std::exchange(st->pending, false);
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return notified;
}

std::chrono::steady_clock::time_point next_on_grid(std::chrono::steady_clock::duration period,
                                                  std::chrono::steady_clock::time_point now) {
  const auto steps = now.time_since_epoch() / period + 1;
  return std::chrono::steady_clock::time_point(steps * period);
}

void Wakeup::notify() const {
  std::lock_guard lock(st_->mu);
  st_->pending = true;
  if (!st_->armed) return;  // the next wait sees `pending`
  std::shared_lock gate_lock(st_->gate->mu);
  if (!st_->gate->dead) st_->timer->cancel();
}

}  // namespace pelorin::runtime
