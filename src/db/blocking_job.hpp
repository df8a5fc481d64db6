#pragma once
// Runs a function on the runtime's blocking pool.
//
// Built so that no lambda is ever created inside a co_await expression: g++ 12
// destroys such closure temporaries twice. Callers follow the same rule: name
// the job first, then `co_await run_blocking(std::move(job))`.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/blocking.hpp"

namespace pelorin::db::detail {

template <class R>
struct JobOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct JobOutcome<void> {
    std::exception_ptr error;
};

template <class R>
runtime::Task<R> await_job(std::move_only_function<void()> job, std::shared_ptr<JobOutcome<R>> out) {
    co_await runtime::detail::run_on_pool(std::move(job));
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// Not a coroutine: the job is wrapped here, outside any co_await.
template <class F>
auto run_blocking(F f) -> runtime::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto out = std::make_shared<JobOutcome<R>>();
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
    return await_job<R>(std::move(job), std::move(out));
}

}  // namespace pelorin::db::detail
