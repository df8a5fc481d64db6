/*
 * Runs coroutines as tasks that can be joined, aborted or raced. Starting a task wraps its body,
 * spawns it on a strand of its own and, at the end, records the outcome under the core's mutex and
 * wakes the joiners. An abort sets a flag under that mutex and posts the cancellation signal to
 * the strand. A race puts two branches on one shared strand, lets the first to finish cancel the
 * other, and resumes its caller once both have ended. Time limits are built as a race against a
 * timer.
 */
#include "runtime/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "runtime/detail/context_gate.hpp"
#include "runtime/detail/wait_core.hpp"

namespace pelorin::runtime {

namespace asio = boost::asio;

Task<void> sleep_for(Duration d) {
  // The timer lives in this coroutine's frame, so it outlasts the wait. With use_awaitable a
  // cancelled wait surfaces as system_error(operation_aborted).
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace detail {

Task<bool> not_cancelled() {
  // Same test as throw_if_cancelled, but reported as a result, for callers that must clean up
  // rather than unwind.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

class TaskCore : public WaitCore {
 public:
  TaskCore(Executor ex, std::string n)
      : name(std::move(n)), strand(asio::make_strand(ex)), gate(gate_of(ex)) {}

  std::string name;
  asio::strand<Executor> strand;
  std::shared_ptr<ContextGate> gate;  // abort() may come from outside the context
  asio::cancellation_signal signal;   // used on the strand only
  bool done = false;                 // under mu
  bool abort_requested = false;      // under mu
  // Meaningful once done is true; written together with it under mu.
  JoinOutcome outcome{JoinStatus::returned, {}};
};

// Switches off Asio's throwing on cancelled awaits before the task ends. That setting belongs to
// the whole coroutine thread, not to this frame, so it still holds when control returns to the
// co_spawn wrapper, whose own awaits then don't throw because of an earlier abort.
Task<void> shielded(Task<void> body) {
  std::exception_ptr e;
  try {
    co_await std::move(body);
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is carried out and rethrown
    // after the switch.
    e = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (e) std::rethrow_exception(e);
}

namespace {
// Rethrowing is the way to look inside an exception_ptr. It must not be null; start_task tests
// that first.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

std::shared_ptr<TaskCore> start_task(Executor ex, Task<void> body, std::string name) {
  auto core = std::make_shared<TaskCore>(std::move(ex), std::move(name));
  // The handler owns a reference to the core, which keeps the signal and its slot alive until the
  // task has ended, even when no handle is left.
  auto on_done = [core](std::exception_ptr e) {
    JoinOutcome out{JoinStatus::returned, {}};
    bool aborted;
    {
      std::lock_guard lock(core->mu);
      aborted = core->abort_requested;
    }
    if (e) {
      // After an abort request, whatever exception escapes counts as cancelled, as the unwinding
      // body may throw something of its own. A body that returns normally despite the request is
      // still reported as returned.
      if (is_aborted(e) || aborted) {
        out = {JoinStatus::cancelled, "cancelled"};
        spdlog::debug("Task {} cancelled", core->name);
      } else {
        out = {JoinStatus::failed, describe(e)};
        spdlog::error("Task {} failed: {}", core->name, out.error);
      }
    }
    // Outcome and done change under one lock before the wake-up, so a joiner that sees done also
    // sees the final outcome.
    std::lock_guard lock(core->mu);
    core->outcome = std::move(out);
    core->done = true;
    core->wake_all(0);
  };
  asio::co_spawn(core->strand, shielded(std::move(body)),
                 asio::bind_cancellation_slot(core->signal.slot(),
                                              asio::bind_executor(core->strand, std::move(on_done))));
  return core;
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard lock(core->mu);
    // A repeated abort, or one after the end, does nothing, so the signal is posted at most once
    // per task.
    if (core->done || core->abort_requested) return;
    core->abort_requested = true;
  }
  // Held across both the check and the post, so nobody who takes this mutex exclusively can get in
  // between. If the gate is dead, the request stays recorded but no signal is sent.
  std::shared_lock gate_lock(core->gate->mu);
  if (core->gate->dead) return;
  asio::post(core->strand, [core] {
    {
      // The task may have finished between the request and this step on the strand.
      std::lock_guard lock(core->mu);
      if (core->done) return;
    }
    core->signal.emit(asio::cancellation_type::terminal);
  });
}

bool task_finished(const TaskCore& core) {
  std::lock_guard lock(core.mu);
  return core.done;
}

namespace {
Task<void> wait_done(std::shared_ptr<TaskCore> task) {
  auto core = task;  // lambdas must not name coroutine parameters (g++ 12)
  co_await core->wait(0, [&] { return core->done; });
}
}  // namespace

Task<std::optional<JoinOutcome>> join_task(std::shared_ptr<TaskCore> core,
                                           std::optional<Duration> bound) {
  // An empty handle yields an outcome at once instead of waiting for something that cannot end.
  if (!core) co_return JoinOutcome{JoinStatus::cancelled, "no task"};
  if (bound) {
    // When the bound lapses, the waiting is cancelled, not the task: its own signal is untouched,
    // and it can be joined again later.
    bool done = co_await with_timeout(*bound, wait_done(core));
    if (!done) co_return std::nullopt;
  } else {
    co_await wait_done(core);
  }
  std::lock_guard lock(core->mu);
  co_return core->outcome;
}

// Both branches run on one strand, so the step in which a branch finishes and
// the step in which the other is cancelled cannot interleave with anything
// else of the two.
namespace {
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

// Shared by both branches, their completion handlers and the caller's cancellation handler, so it
// lives until the last of them lets go.
struct RaceState {
  explicit RaceState(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  // Strand only:
  asio::cancellation_signal sig[2];
  bool started[2] = {false, false};
  bool spawned_done[2] = {false, false};
  bool outer_cancelled = false;
  // Index of the first branch to finish, -1 until then. Set once; error belongs to that branch and
  // stays null if it returned normally.
  int winner = -1;
  std::exception_ptr error;
  // Under mu:
  std::mutex mu;
  int finished = 0;
  std::optional<Handler> waiter;
  // Tracks outstanding work on the caller's executor, so its context does not run dry while the
  // caller is waiting for the branches.
  Executor work;
};

// A branch that has not started is not signalled: it sees the outcome when it
// starts and skips its task. (Asio's co_spawn must not find its coroutine
// cancelled before the body is entered, or it throws outside its own try.)
void cancel_branch(RaceState& st, int i) {
  if (st.started[i] && !st.spawned_done[i]) st.sig[i].emit(asio::cancellation_type::terminal);
}

Task<void> branch(std::shared_ptr<RaceState> st, int i, Task<void> inner) {
  st->started[i] = true;
  // A branch that starts after the race is decided, or after the caller was cancelled, drops its
  // task unrun. If both are skipped this way, winner stays -1 and race() throws operation_aborted.
  if (st->winner == -1 && !st->outer_cancelled) {
    std::exception_ptr e;
    try {
      co_await std::move(inner);
    } catch (...) {
      e = std::current_exception();
    }
    // The loser finds winner set and its result or exception is discarded. If branch 0 ends first,
    // winner becomes 0 and branch 1 is signalled; the operation_aborted it then throws does not
    // overwrite error.
    if (st->winner == -1) {
      st->winner = i;
      st->error = e;
      cancel_branch(*st, 1 - i);
    }
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

// Called with mu held by each completion handler and by start_race_wait; whichever comes last
// finds both conditions met. Resetting waiter ensures one resumption.
void finish_waiter_locked(RaceState& st) {
  if (st.finished == 2 && st.waiter) {
    Handler h = std::move(*st.waiter);
    st.waiter.reset();
    // Posted rather than invoked, because the caller still holds mu. The tracked executor is given
    // up after the post, when the queued handler itself keeps the context busy.
    asio::post(st.work, asio::append(std::move(h), boost::system::error_code{}));
    st.work = Executor();
  }
}
}  // namespace

namespace {
// The helpers below hold every capturing lambda of race(): g++ 12 mishandles
// them inside coroutine bodies.
void spawn_branch(const std::shared_ptr<RaceState>& st, int i, Task<void> inner) {
  asio::co_spawn(st->strand, branch(st, i, std::move(inner)),
                 asio::bind_cancellation_slot(
                     st->sig[i].slot(),
                     asio::bind_executor(st->strand, [st, i](std::exception_ptr) {
                       // From here on cancel_branch leaves this signal alone. The exception
                       // argument is ignored because branch() has already stored what matters.
                       st->spawned_done[i] = true;
                       std::lock_guard lock(st->mu);
                       ++st->finished;
                       finish_waiter_locked(*st);
                     })));
}

// Our own cancellation is passed on to the branches, and we still wait for
// both, since they write into our caller's frame.
void start_race_wait(const std::shared_ptr<RaceState>& st, const Executor& outer_ex, Handler handler) {
  // Must be read before the handler is moved into waiter below.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([st](asio::cancellation_type_t) {
      // Cancellation arrives on the caller's side, while the flag and signals belong to the
      // strand. The flag covers branches that have not started, the signals those that have.
      asio::dispatch(st->strand, [st] {
        st->outer_cancelled = true;
        cancel_branch(*st, 0);
        cancel_branch(*st, 1);
      });
    });
  }
  std::lock_guard lock(st->mu);
  st->waiter.emplace(std::move(handler));
  st->work = asio::prefer(outer_ex, asio::execution::outstanding_work.tracked);
  // The branches were spawned earlier and may both be done already; without this call nobody would
  // resume the caller.
  finish_waiter_locked(*st);
}
}  // namespace

Task<int> race(Task<void> a, Task<void> b) {
  auto outer_ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>(outer_ex);
  spawn_branch(st, 0, std::move(a));
  spawn_branch(st, 1, std::move(b));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) { start_race_wait(st, outer_ex, Handler(std::move(handler))); },
      asio::use_awaitable);
  // Both branches are done; their state is no longer touched elsewhere.
  if (st->winner == -1) throw boost::system::system_error(asio::error::operation_aborted);
  // A failure of the winner reaches the caller as an exception, so with_timeout does not mistake
  // it for a lapsed limit.
  if (st->error) std::rethrow_exception(st->error);
  co_return st->winner;
}

}  // namespace detail

Task<bool> with_timeout(Duration d, Task<void> task) {
  // Index 0 is the task, 1 the timer. After the timer wins, race() still waits for the cancelled
  // task to unwind, so this can return later than `d`.
  int winner = co_await detail::race(std::move(task), sleep_for(d));
  co_return winner == 0;
}

void spawn_detached(Executor ex, Task<void> task, std::string name) {
  // The returned core is dropped; the completion handler keeps it alive, and a failure shows up in
  // the log alone.
  detail::start_task(std::move(ex), std::move(task), std::move(name));
}

Task<JoinResult<void>> TaskHandle<void>::join() {
  // Without a bound join_task never gives nullopt, so out can be dereferenced unchecked.
  auto out = co_await detail::join_task(core_, std::nullopt);
  JoinResult<void> r{out->status, std::nullopt, out->error};
  if (r.status == JoinStatus::returned) r.value.emplace();
  co_return r;
}

Task<std::optional<JoinResult<void>>> TaskHandle<void>::join_for(Duration bound) {
  auto out = co_await detail::join_task(core_, bound);
  if (!out) co_return std::nullopt;
  JoinResult<void> r{out->status, std::nullopt, out->error};
  if (r.status == JoinStatus::returned) r.value.emplace();
  co_return r;
}

}  // namespace pelorin::runtime
