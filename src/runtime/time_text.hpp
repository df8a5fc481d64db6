#pragma once
// Text forms of times, durations and floating-point numbers shared by logs,
// database rows and JSON replies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::runtime {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-17T10:00:00.123+00:00": UTC, fraction of 0, 3, 6 or 9 digits,
// the fewest that hold the sub-second part exactly.
std::string rfc3339(SysTime t);

// The rfc3339 text written into `buf`, without an allocation; the view points into `buf`.
inline constexpr std::size_t kRfc3339Room = 48;
std::string_view rfc3339_to(SysTime t, char (&buf)[kRfc3339Room]);

// rfc3339_to for times that come in runs of one second (log rows): the date and time
// of day are formatted once per second, only the fraction for each time.
class Rfc3339Seconds {
 public:
  std::string_view operator()(SysTime t, char (&buf)[kRfc3339Room]);

 private:
  static constexpr std::size_t kHead = 19;  // "YYYY-MM-DDTHH:MM:SS"
  std::chrono::sys_seconds second_{};
  bool valid_ = false;
  char head_[kHead] = {};
};

// Same as rfc3339 but with the offset written "Z".
std::string rfc3339_z(SysTime t);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)" ("t" or a space
// may stand for "T"); any offset, converted to UTC. Fraction digits past the
// ninth are dropped. Returns nullopt for anything else.
std::optional<SysTime> parse_rfc3339(std::string_view text);
// The same instant as whole milliseconds since the Unix epoch (rounded towards
// minus infinity); covers every year the text form can hold.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// Whole seconds since the Unix epoch, rounded towards minus infinity.
std::int64_t unix_seconds(SysTime t);
// Whole milliseconds since the Unix epoch, rounded towards minus infinity.
std::int64_t unix_millis(SysTime t);

// Shortest text that reads back as the same value; a whole value keeps ".0"
// (12.0, 0.1, 1e20, 1e-7). A float is printed by its own shortest form
// (0.1f gives "0.1"). Not-finite values give "null".
std::string shortest_float(double value);
std::string shortest_float(float value);

// Elapsed-time notation of log lines: a decimal number followed by the largest
// of the units s, ms, µs and ns in which the value is at least 1, with as many
// decimals as needed and no trailing zeros ("1.5s", "123.456789ms", "850µs",
// "12ns", "0ns"). Negative durations count as 0.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace pelorin::runtime
