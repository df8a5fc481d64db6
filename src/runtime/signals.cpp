/*
 * Lets coroutines await process signals through an asio signal_set held in shared state, and turns
 * signal numbers into text.
 */
#include "runtime/signals.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace pelorin::runtime {

namespace asio = boost::asio;

struct SignalWaiter::Impl {
  explicit Impl(Executor ex) : set(std::move(ex)) {}
  asio::signal_set set;
};

SignalWaiter::SignalWaiter(Executor ex, std::initializer_list<int> signals)
    : impl_(std::make_shared<Impl>(std::move(ex))) {
  for (int s : signals) impl_->set.add(s);
}

SignalWaiter::~SignalWaiter() {
  boost::system::error_code ignored;
  // Ends a wait() still in progress: its async_wait completes with operation_aborted, which wait()
  // throws as a system_error.
  impl_->set.cancel(ignored);
}

Task<int> SignalWaiter::wait() {
  auto impl = impl_;  // the set outlives a waiter destroyed meanwhile
  auto [ec, number] = co_await impl->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return number;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    // Other numbers appear as they are, so 10 gives "signal 10".
    default: return fmt::format("signal {}", signal);
  }
}

}  // namespace pelorin::runtime
