#pragma once
// The JSON body of every log listing route: a look-back window in hours and an
// optional id to page after.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "http/json_body.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::admin {

struct LogTimeQuery {
  std::int64_t hours = 1;
  std::optional<std::int64_t> after_id;
};

// The request's body as a LogTimeQuery, or the body refusal.
std::expected<LogTimeQuery, http::Rejection> log_time_query_body(const http::Request& req);

// `now` minus `hours` hours. Any i64 is accepted: a window reaching past what a
// timestamp can hold stops at a far date (years ~1780 and ~2160), so a huge or
// negative value lists everything or nothing instead of failing.
runtime::SysTime log_cutoff(std::int64_t hours, runtime::SysTime now);
// The same as RFC 3339 text with "+00:00", the form the log tables store.
std::string log_cutoff_text(std::int64_t hours, runtime::SysTime now);

}  // namespace pelorin::admin

template <>
struct pelorin::runtime::json::Record<pelorin::admin::LogTimeQuery> {
  static constexpr std::string_view name = "LogTimeQuery";
  static constexpr auto fields =
      std::make_tuple(field("hours", &pelorin::admin::LogTimeQuery::hours, [] { return std::int64_t{1}; }),
                      field("after_id", &pelorin::admin::LogTimeQuery::after_id));
};
