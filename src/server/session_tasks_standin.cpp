/*
 * Supplies the session task signatures with bodies that do no session work: two share an endless
 * 60-second tick, the third receives updates and drops them.
 */
#include "server/session_tasks_standin.hpp"

#include "runtime/interval.hpp"

namespace pelorin::server::standin {

namespace {
// Holding the StatePtr parameter keeps the state alive for as long as the loop runs.
runtime::Task<void> idle([[maybe_unused]] StatePtr state) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, std::chrono::seconds(60));
  for (;;) co_await tick.tick();
}
}  // namespace

runtime::Task<void> token_validation_task(StatePtr state) { return idle(std::move(state)); }
runtime::Task<void> session_cleanup_task(StatePtr state) { return idle(std::move(state)); }

runtime::Task<void> session_update_task([[maybe_unused]] StatePtr state, runtime::Receiver<viewer::ViewerSession> updates) {
  // Nothing sends yet; drain until the channel closes.
  for (;;) {
    auto next = co_await updates.recv();
    if (!next) co_return;
  }
}

}  // namespace pelorin::server::standin
