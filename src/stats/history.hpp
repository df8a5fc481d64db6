#pragma once
// POST /api/system_stats_history: the stored samples of a time window, condensed
// into buckets of equal width by one aggregating query.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/pool.hpp"
#include "http/router.hpp"
#include "runtime/json_record.hpp"
#include "runtime/task.hpp"
#include "stats/system_stats.hpp"

namespace pelorin::stats {

struct StatsHistoryQuery {
  std::optional<std::string> start_time;  // RFC 3339, or decimal UNIX milliseconds
  std::optional<std::string> end_time;
  std::optional<std::int64_t> days;
  std::optional<std::string> interval;  // bucket width keyword
};

// The window and bucket width one request resolves to.
struct HistoryWindow {
  std::int64_t start = 0;        // as requested (UNIX ms)
  std::int64_t query_start = 0;  // widened by `days`
  std::int64_t end = 0;
  std::uint32_t width = 0;       // seconds
  std::int64_t query_points = 0; // estimated points of the query window
};

// Steps from the request to the window, with the warnings they log; the error is
// the refusal text.
std::expected<HistoryWindow, std::string> plan_history(const StatsHistoryQuery& query, std::int64_t now_ms);

std::string history_sql(std::uint32_t width);

runtime::Task<http::Outcome> get_system_stats_history_handler(StatsHistoryQuery query, db::Pool pool);

}  // namespace pelorin::stats

template <>
struct pelorin::runtime::json::Record<pelorin::stats::StatsHistoryQuery> {
  using Q = pelorin::stats::StatsHistoryQuery;
  static constexpr std::string_view name = "StatsHistoryQuery";
  static constexpr auto fields = std::make_tuple(field("start_time", &Q::start_time), field("end_time", &Q::end_time),
                                                 field("days", &Q::days), field("interval", &Q::interval));
};
