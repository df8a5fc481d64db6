/*
 * Implements the three statistics tasks as endless timer loops that do no work when a tick
 * arrives.
 */
#include <chrono>

#include "runtime/interval.hpp"
#include "stats/state.hpp"

namespace pelorin::stats {

namespace {
// Keeps its state argument for as long as it runs, and has no return of its own, so a caller
// should not wait for it to finish.
runtime::Task<void> idle_loop([[maybe_unused]] server::StatePtr state, std::chrono::seconds period) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, period);
  for (;;) co_await tick.tick();
}
}  // namespace

runtime::Task<void> stats_collection_task(server::StatePtr state) { return idle_loop(std::move(state), std::chrono::seconds(10)); }
runtime::Task<void> stats_db_save_task(server::StatePtr state) { return idle_loop(std::move(state), std::chrono::seconds(60)); }
runtime::Task<void> stats_status_task(server::StatePtr state) { return idle_loop(std::move(state), std::chrono::seconds(60)); }

}  // namespace pelorin::stats
