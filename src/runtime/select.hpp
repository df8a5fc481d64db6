#pragma once
// Waiting for the first of two events.
#include <variant>

#include "runtime/task.hpp"

namespace pelorin::runtime {

// Runs both; returns the result of the first to finish and cancels the other.
// With the cancel-safe waits of this kit (recv, changed, lock, acquire, tick,
// sleep) the loser never takes a value. A void task yields std::monostate.
template <class A, class B>
Task<std::variant<detail::unit_t<A>, detail::unit_t<B>>> first_of(Task<A> a, Task<B> b) {
  using Result = std::variant<detail::unit_t<A>, detail::unit_t<B>>;
  std::optional<detail::unit_t<A>> ra;
  std::optional<detail::unit_t<B>> rb;
  int winner = co_await detail::race(detail::store_into(std::move(a), ra),
                                     detail::store_into(std::move(b), rb));
  if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*ra));
  co_return Result(std::in_place_index<1>, std::move(*rb));
}

}  // namespace pelorin::runtime
