/*
 * Reads a log request's look-back window and turns its hours into the cutoff, as a time or as
 * text.
 */
#include "admin/log_time_query.hpp"

#include <chrono>

namespace pelorin::admin {

std::expected<LogTimeQuery, http::Rejection> log_time_query_body(const http::Request& req) {
  return http::json_body<LogTimeQuery>(req);
}

runtime::SysTime log_cutoff(std::int64_t hours, runtime::SysTime now) {
  using namespace std::chrono;
  // Seconds since the epoch kept well inside the nanosecond clock's range.
  constexpr __int128 kEarliest = -6'000'000'000LL;
  constexpr __int128 kLatest = 6'000'000'000LL;
  const __int128 now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  // The 128-bit product cannot overflow, while hours * 3600 in 64 bits could. For now_s = 10000
  // and hours = 2 the cutoff is 2800.
  const __int128 cutoff_s = now_s - static_cast<__int128>(hours) * 3600;
  auto at = [](__int128 s) { return runtime::SysTime(duration_cast<system_clock::duration>(seconds(static_cast<std::int64_t>(s)))); };
  if (cutoff_s < kEarliest) return at(kEarliest);
  if (cutoff_s > kLatest) return at(kLatest);
  // Reached only with a cutoff inside both limits; subtracting from now itself keeps the
  // sub-second part that now_s has lost.
  return now - hours * 1h;
}

std::string log_cutoff_text(std::int64_t hours, runtime::SysTime now) { return runtime::rfc3339(log_cutoff(hours, now)); }

}  // namespace pelorin::admin
