#pragma once
// Names of archived segments as timeshift playlists list them and viewers send
// them back: "dvr-YYYY/MM/DD/HH/MM/SS-05000.ts", the segment's UTC start second.
// "-05000" is fixed text that no reader interprets. A second in which several
// segments start names the first plainly and the later ones "-1", "-2", ... before
// ".ts", in recording order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::archive {

// A UTC calendar second in the years 0 to 9999.
struct CivilSecond {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// nullopt outside the years 0 to 9999.
std::optional<CivilSecond> civil_second(std::int64_t unix_seconds);

// The Unix second of a calendar second (no range check beyond the fields').
std::int64_t unix_of(const CivilSecond& c);

// nullopt outside the years 0 to 9999.
std::optional<std::string> build_archive_segment_name(std::int64_t unix_seconds);

// The name of the `ordinal`-th segment (0 = the first) starting in that second.
std::optional<std::string> build_archive_segment_name(std::int64_t unix_seconds, std::uint32_t ordinal);

// Which of a second's segments a name means: n for a "-05000-n.ts" ending (n > 0
// written without leading zeros), else 0. A query after the name is ignored.
std::uint32_t archive_segment_ordinal(std::string_view name);

// The start second of a name, or "Invalid segment name format: {}",
// "Invalid timestamp format in segment name: {}" or "Failed to parse timestamp {}: {}".
// Anything after the six time fields (a "-05000.ts" suffix, a query) is ignored.
std::expected<std::int64_t, std::string> parse_segment_timestamp(std::string_view name);

// "2024-03-05T07:08:09+00:00"; the plain number outside the years 0 to 9999.
std::string rfc3339_seconds(std::int64_t unix_seconds);

// The name, then "?token={encoded}" when the (already percent-encoded) token is not empty.
std::string archive_segment_uri(std::string_view name, std::string_view encoded_token);

// The instant of a second, nullopt where the system clock cannot hold it (its ticks
// are nanoseconds: years 1678 to 2261), so a time read from a name or a file never
// overflows on its way to a time point.
inline std::optional<std::chrono::system_clock::time_point> segment_instant(std::int64_t unix_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t lo = ceil<seconds>(system_clock::time_point::min().time_since_epoch()).count();
  constexpr std::int64_t hi = floor<seconds>(system_clock::time_point::max().time_since_epoch()).count();
  if (unix_seconds < lo || unix_seconds > hi) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds)));
}

// A name's start second when the clock holds its instant; an out-of-range second is
// refused like any malformed name.
inline std::expected<std::int64_t, std::string> parse_clock_second(std::string_view name) {
  auto ts = parse_segment_timestamp(name);
  if (ts && !segment_instant(*ts))
    return std::unexpected("Segment time out of range in segment name: " + std::string(name));
  return ts;
}

// Seconds plus seconds, nullopt on overflow.
inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace pelorin::archive
