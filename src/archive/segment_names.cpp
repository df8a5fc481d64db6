/*
 * Converts between Unix seconds and archive segment names, which spell a UTC second as a path of
 * date and time fields. Building goes through civil_second(), which splits the second into
 * calendar fields; parsing cuts the fields out of the name, checks each one and joins them again
 * with unix_of(). Both directions rest on the same pair of day-count functions, so a built name
 * parses back to its second. Nothing is shared between calls, and unusable input comes back as an
 * empty optional, an error text or a plain fallback value.
 */
#include "archive/segment_names.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace pelorin::archive {

namespace {

constexpr std::int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the year before.
  y -= m <= 2;
  // Division rounded down for negative years too: January of year 0 becomes year -1, which gives
  // era -1 and year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 is the day count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, year 369, day 306 of that year, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for 146096 it gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Fixed-width decimal field; nullopt unless exactly `width` digits.
std::optional<unsigned> fixed_digits(std::string_view s, std::size_t width) {
  if (s.size() != width) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The RFC 3339 step: "YYYY-MM-DDTHH:MM:SSZ" with valid calendar values.
std::expected<CivilSecond, std::string> parse_built_text(const std::vector<std::string_view>& f) {
  auto year = fixed_digits(f[0], 4);
  if (!year) return std::unexpected(std::string("invalid year: expected four digits"));
  auto month = fixed_digits(f[1], 2);
  if (!month || *month < 1 || *month > 12) return std::unexpected(std::string("input is out of range: month"));
  auto day = fixed_digits(f[2], 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month))
    return std::unexpected(std::string("input is out of range: day"));
  auto hour = fixed_digits(f[3], 2);
  if (!hour || *hour > 23) return std::unexpected(std::string("input is out of range: hour"));
  auto minute = fixed_digits(f[4], 2);
  if (!minute || *minute > 59) return std::unexpected(std::string("input is out of range: minute"));
  auto second = fixed_digits(f[5], 2);
  if (!second || *second > 59) return std::unexpected(std::string("input is out of range: second"));
  return CivilSecond{static_cast<int>(*year), *month, *day, *hour, *minute, *second};
}

}  // namespace

std::optional<CivilSecond> civil_second(std::int64_t unix_seconds) {
  // Floor division; the year check below bounds the result, so no overflow.
  std::int64_t days = unix_seconds / kDay;
  std::int64_t rem = unix_seconds % kDay;
  // C++ division rounds toward zero, so times before 1970 need this step: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  // Years 0 to 9999 are the ones that fit the four digits of a name.
  if (days < days_from_civil(0, 1, 1) || days > days_from_civil(9999, 12, 31)) return std::nullopt;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  const auto r = static_cast<unsigned>(rem);
  return CivilSecond{static_cast<int>(y), m, d, r / 3600, r % 3600 / 60, r % 60};
}

// The inverse of civil_second(). It checks nothing, so the fields must already form a valid date
// and time.
std::int64_t unix_of(const CivilSecond& c) {
  return days_from_civil(c.year, c.month, c.day) * kDay + c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<std::string> build_archive_segment_name(std::int64_t unix_seconds) {
  auto c = civil_second(unix_seconds);
  if (!c) return std::nullopt;
  return fmt::format("dvr-{:04}/{:02}/{:02}/{:02}/{:02}/{:02}-05000.ts", c->year, c->month, c->day, c->hour,
                     c->minute, c->second);
}

// Ordinal 0 leaves the plain name; ordinal 2 turns "-05000.ts" into "-05000-2.ts".
std::optional<std::string> build_archive_segment_name(std::int64_t unix_seconds, std::uint32_t ordinal) {
  auto name = build_archive_segment_name(unix_seconds);
  if (name && ordinal > 0) name->insert(name->size() - 3, fmt::format("-{}", ordinal));  // before ".ts"
  return name;
}

// Reads back the ordinal that build_archive_segment_name() inserts. 0 stands both for a plain name
// and for a suffix that is not a proper ordinal.
std::uint32_t archive_segment_ordinal(std::string_view name) {
  name = name.substr(0, name.find('?'));
  constexpr std::string_view kFixed = "-05000-";
  const auto at = name.rfind(kFixed);
  if (at == std::string_view::npos || !name.ends_with(".ts")) return 0;
  // The match ends in "-" and so cannot overlap ".ts", which keeps this length from going below
  // zero.
  const std::string_view digits = name.substr(at + kFixed.size(), name.size() - 3 - (at + kFixed.size()));
  // Nine digits always fit 32 bits. Refusing a leading zero leaves each ordinal a single spelling.
  if (digits.empty() || digits.size() > 9 || digits.front() == '0') return 0;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

std::expected<std::int64_t, std::string> parse_segment_timestamp(std::string_view name) {
  const auto first_dash = name.find('-');
  if (first_dash == std::string_view::npos || name.size() < 4 || !name.starts_with("dvr-"))
    return std::unexpected(fmt::format("Invalid segment name format: {}", name));
  std::string_view second = name.substr(first_dash + 1);
  // Keeps what lies between the first dash and the next dash or dot:
  // "dvr-2024/01/02/03/04/05-05000.ts" gives "2024/01/02/03/04/05". The rest of the name is not
  // checked.
  second = second.substr(0, second.find('-'));
  second = second.substr(0, second.find('.'));
  std::vector<std::string_view> fields;
  for (std::size_t pos = 0;;) {
    auto slash = second.find('/', pos);
    fields.push_back(second.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (fields.size() < 6) return std::unexpected(fmt::format("Invalid timestamp format in segment name: {}", name));
  // Serves only the error message; the parsing works on the fields themselves.
  const std::string built =
      fmt::format("{}-{}-{}T{}:{}:{}Z", fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
  auto c = parse_built_text(fields);
  if (!c) return std::unexpected(fmt::format("Failed to parse timestamp {}: {}", built, c.error()));
  return unix_of(*c);
}

std::string rfc3339_seconds(std::int64_t unix_seconds) {
  auto c = civil_second(unix_seconds);
  // A second outside years 0 to 9999 is shown as its bare number, so the caller gets a text in any
  // case.
  if (!c) return fmt::format("{}", unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c->year, c->month, c->day, c->hour, c->minute,
                     c->second);
}

// The token is inserted as it stands, so the caller must have encoded it for a URL. An empty one
// adds no query.
std::string archive_segment_uri(std::string_view name, std::string_view encoded_token) {
  if (encoded_token.empty()) return std::string(name);
  return fmt::format("{}?token={}", name, encoded_token);
}

}  // namespace pelorin::archive
