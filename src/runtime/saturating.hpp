#pragma once
// Integer arithmetic that stops at the type's bounds instead of overflowing,
// for values that come from outside (requests, files, upstream media).
#include <concepts>
#include <limits>

namespace pelorin::runtime {

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  else return T{0};
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else return std::numeric_limits<T>::max();
}

}  // namespace pelorin::runtime
