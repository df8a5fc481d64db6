/*
 * Waits on a ten-second tick forever and does no cleanup; the proxy state is merely kept alive.
 */
#include "archive/proxy_state.hpp"
#include "runtime/interval.hpp"

namespace pelorin::archive {

runtime::Task<void> proxy_periodic_cleanup([[maybe_unused]] std::shared_ptr<ProxyState> proxy) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, std::chrono::seconds(10));
  for (;;) co_await tick.tick();
}

}  // namespace pelorin::archive
