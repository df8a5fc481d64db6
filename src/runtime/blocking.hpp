#pragma once
// Blocking work (file access, FFmpeg calls) on a pool of at most 512 threads.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/task.hpp"

namespace pelorin::runtime {

inline constexpr std::size_t kMaxBlockingThreads = 512;

namespace detail {
// What a cancelled wait for a pool job does.
enum class OnCancel {
  // Waits on until the job has ended: whatever the caller holds across the wait (a
  // lock, a file it is about to rename) stays held until the work it guards is over.
  wait_for_job,
  // Ends the wait at once (operation_aborted); the job still runs to its end and must
  // own everything it touches.
  abandon,
};
// Queues `job` on the blocking pool and waits for it to finish.
Task<void> run_on_pool(std::move_only_function<void()> job, OnCancel on_cancel = OnCancel::wait_for_job);

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

// Threads the pool has now (busy and idle).
std::size_t blocking_thread_count();

namespace detail {
template <class R>
Task<R> await_blocking_job(std::move_only_function<void()> job, std::shared_ptr<BlockingOutcome<R>> out,
                           OnCancel on_cancel) {
  co_await run_on_pool(std::move(job), on_cancel);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}
}  // namespace detail

// Not a coroutine: the job is wrapped here, outside any co_await, because g++ 12
// destroys closure temporaries in co_await expressions twice. Callers follow the
// same rule: name the job first, then `co_await spawn_blocking(std::move(job))`.
// A caller cancelled while the job runs resumes only once the job has ended (and
// then gets its result).
template <class F>
auto spawn_blocking(F f, detail::OnCancel on_cancel = detail::OnCancel::wait_for_job)
    -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingOutcome<R>>();
  std::move_only_function<void()> job = [out, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        out->value.emplace(f());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  };
  return detail::await_blocking_job<R>(std::move(job), std::move(out), on_cancel);
}

// nullopt (false for void work) when `bound` lapses first; the work goes on in
// the pool and its result is dropped, so `f` must own whatever it touches.
template <class F>
auto spawn_blocking_for(Duration bound, F f)
    -> Task<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                               std::optional<std::invoke_result_t<F&>>>> {
  co_return co_await with_timeout(bound, spawn_blocking(std::move(f), detail::OnCancel::abandon));
}

}  // namespace pelorin::runtime
