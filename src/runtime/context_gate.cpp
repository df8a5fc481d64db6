/*
 * Keeps one gate per execution context and uses it to order posts from other threads against the
 * context's end. Posters hold `mu` shared while they touch the context; close_gate takes it
 * exclusively, so it waits for them, and later posters find `dead` set. The job count has its own
 * mutex, so counting never waits for a post.
 */
#include "runtime/detail/context_gate.hpp"

#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace pelorin::runtime::detail {

namespace asio = boost::asio;

namespace {
class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate(std::make_shared<ContextGate>()) {}
  void shutdown() override {}
  std::shared_ptr<ContextGate> gate;
};
asio::execution_context::id GateService::id;
}  // namespace

std::shared_ptr<ContextGate> gate_of(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<GateService>(ctx).gate;
}

void close_gate(const Executor& ex) {
  auto gate = gate_of(ex);
  std::unique_lock lock(gate->mu);
  gate->dead = true;
}

void job_started(ContextGate& gate) {
  std::lock_guard lock(gate.jobs_mu);
  ++gate.jobs;
}

void job_ended(ContextGate& gate) {
  std::lock_guard lock(gate.jobs_mu);
  if (--gate.jobs == 0) gate.jobs_cv.notify_all();
}

std::size_t wait_for_jobs(ContextGate& gate, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(gate.jobs_mu);
  // Returns at once when no job is counted; a deadline that passes leaves the remaining count as
  // the result.
  gate.jobs_cv.wait_until(lock, deadline, [&] { return gate.jobs == 0; });
  return gate.jobs;
}

void post_completion(const std::shared_ptr<ContextGate>& gate, Executor& work, CompletionHandler h,
                     boost::system::error_code ec) {
  std::shared_lock lock(gate->mu);
  if (gate->dead) {
    new CompletionHandler(std::move(h));
    new Executor(std::move(work));
    work = Executor();
    return;
  }
  asio::post(work, asio::append(std::move(h), ec));
  // Dropped while the shared lock is still held, since this too touches the context.
  work = Executor();
}

}  // namespace pelorin::runtime::detail
