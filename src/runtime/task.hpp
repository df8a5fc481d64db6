#pragma once
// Tasks on the shared runtime: spawning, joining, time limits.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pelorin::runtime {

// g++ 12 coroutine faults this code base works around (each one crashed here):
// - a capturing lambda or std::function temporary inside a co_await/co_return
//   expression is destroyed twice: name it first (tests/lint checks this);
// - a lambda naming a coroutine parameter may reach the caller's object: copy the
//   parameter into a local, or build the lambda in a plain function;
// - a coroutine handing its own parameters straight to another coroutine it spawns
//   can pass garbage: bundle them in a shared_ptr record built by a plain function;
// - arrays and structs with reference members in a coroutine frame misbehave: keep
//   such state on the heap;
// - always spawn through spawn/spawn_detached, never raw co_spawn (a body cancelled
//   before its first suspension makes Asio 1.81 terminate).
template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// Waits for `d` on the current executor; cancellable.
Task<void> sleep_for(Duration d);

// Throws boost::system::system_error(operation_aborted) when the current coroutine
// has been asked to stop. Waiting primitives call it before they take a value.
Task<void> throw_if_cancelled();

enum class JoinStatus { returned, cancelled, failed };

template <class T>
struct JoinResult {
  JoinStatus status = JoinStatus::returned;
  std::optional<T> value;
  std::string error;  // what() of the escaping exception (failed) or "cancelled"
};

template <>
struct JoinResult<void> {
  JoinStatus status = JoinStatus::returned;
  std::optional<std::monostate> value;
  std::string error;
};

namespace detail {

class TaskCore;  // defined in task.cpp

struct JoinOutcome {
  JoinStatus status;
  std::string error;
};

std::shared_ptr<TaskCore> start_task(Executor ex, Task<void> body, std::string name);
void abort_task(const std::shared_ptr<TaskCore>& core);
bool task_finished(const TaskCore& core);
// nullopt when `bound` lapsed first.
Task<std::optional<JoinOutcome>> join_task(std::shared_ptr<TaskCore> core,
                                           std::optional<Duration> bound);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
inline Task<void> store_into(Task<void> task, std::optional<std::monostate>& out) {
  co_await std::move(task);
  out.emplace();
}
template <class T>
Task<void> store_shared(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

template <class T>
using unit_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs both tasks concurrently and returns the index (0 or 1) of the one that
// finished first; the other is cancelled and awaited. Of two tasks whose
// waiting steps are cancel-safe, only the winner commits anything. An
// exception of the winner is rethrown.
Task<int> race(Task<void> a, Task<void> b);

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<std::optional<T>> value)
      : core_(std::move(core)), value_(std::move(value)) {}

  bool valid() const { return core_ != nullptr; }
  // Requests terminal cancellation; the task ends at its next wait.
  void abort() const {
    if (core_) detail::abort_task(core_);
  }
  bool is_finished() const { return !core_ || detail::task_finished(*core_); }

  // The value of a returned task is handed to the first join (copied when T is copyable).
  Task<JoinResult<T>> join() {
    auto out = co_await detail::join_task(core_, std::nullopt);
    co_return make_result(*out);
  }
  Task<std::optional<JoinResult<T>>> join_for(Duration bound) {
    auto out = co_await detail::join_task(core_, bound);
    if (!out) co_return std::nullopt;
    co_return make_result(*out);
  }

 private:
  JoinResult<T> make_result(const detail::JoinOutcome& o) {
    JoinResult<T> r;
    r.status = o.status;
    r.error = o.error;
    if (o.status == JoinStatus::returned && value_ && value_->has_value()) {
      if constexpr (std::is_copy_constructible_v<T>) {
        r.value = **value_;
      } else {
        r.value = std::move(**value_);
        value_->reset();
      }
    }
    return r;
  }

  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<std::optional<T>> value_;
};

template <>
class TaskHandle<void> {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  void abort() const {
    if (core_) detail::abort_task(core_);
  }
  bool is_finished() const { return !core_ || detail::task_finished(*core_); }
  Task<JoinResult<void>> join();
  Task<std::optional<JoinResult<void>>> join_for(Duration bound);

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// Starts `task` on its own strand of `ex`. An exception escaping the task is
// logged at error level with `name`, and reported by join().
template <class T>
TaskHandle<T> spawn(Executor ex, Task<T> task, std::string name) {
  if constexpr (std::is_void_v<T>) {
    return TaskHandle<void>(detail::start_task(std::move(ex), std::move(task), std::move(name)));
  } else {
    auto value = std::make_shared<std::optional<T>>();
    auto core = detail::start_task(std::move(ex), detail::store_shared(std::move(task), value),
                                   std::move(name));
    return TaskHandle<T>(std::move(core), std::move(value));
  }
}

void spawn_detached(Executor ex, Task<void> task, std::string name);

// nullopt when `d` lapses first; the task is then cancelled. A value the task
// produced is never dropped, even when the time limit lapsed at the same moment.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Duration d, Task<T> task) {
  std::optional<T> out;
  int winner = co_await detail::race(detail::store_into(std::move(task), out), sleep_for(d));
  if (winner == 0) co_return out;
  co_return std::nullopt;
}
// true when the task finished in time.
Task<bool> with_timeout(Duration d, Task<void> task);

}  // namespace pelorin::runtime
