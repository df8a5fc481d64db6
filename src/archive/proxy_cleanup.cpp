/*
 * Runs an endless coroutine that cleans the proxy's segment cache every ten seconds, clears its
 * pending requests and logs what is left. It holds the proxy state by shared_ptr, so the state
 * outlives each suspension. Sessions are not touched here, and the log line reports them as a
 * constant 0.
 */
#include <spdlog/spdlog.h>

#include "archive/proxy_state.hpp"
#include "runtime/interval.hpp"

namespace pelorin::archive {

runtime::Task<void> proxy_periodic_cleanup(std::shared_ptr<ProxyState> proxy) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, std::chrono::seconds(10));
  co_await tick.tick();  // the first tick is immediate; the first pass comes 10 s after start
  for (;;) {
    co_await tick.tick();
    spdlog::debug("Starting periodic cleanup");
    const auto started = std::chrono::steady_clock::now();
    proxy->segments->cleanup();
    if (std::size_t n = proxy->segments->clear_all_pending(); n > 0)
      spdlog::debug("Cleared {} stale pending requests", n);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::debug("Periodic cleanup completed in {}ms - Cache: {} segments, {} bytes, Sessions: {}", ms,
                  proxy->segments->size(), proxy->segments->total_bytes(), 0);
  }
}

}  // namespace pelorin::archive
