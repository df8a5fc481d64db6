#pragma once
// Fixed-width decimal fields of date and time texts.
#include <cstddef>
#include <string_view>

namespace pelorin::runtime {

// Reads exactly `n` ASCII digits of `s` from `pos` into `out`; false (out
// untouched) when the text is too short or one of them is not a digit.
inline bool fixed_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace pelorin::runtime
