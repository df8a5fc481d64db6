/*
 * Answers a history request by settling on a time window and a bucket width, then letting the
 * database average the stored samples per bucket. plan_history does the first part without
 * touching the database, taking the current time as a parameter. The handler passes the resulting
 * width to history_sql, binds the window's edges as parameters and streams the rows into a JSON
 * array. Malformed times and unknown intervals are logged and replaced by defaults, while an empty
 * or too short window is refused.
 */
#include "stats/history.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/rows.hpp"
#include "runtime/saturating.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::stats {

namespace {

using runtime::saturating_mul;
using runtime::saturating_sub;

constexpr std::int64_t kDefaultSpanMs = 604'800'000;  // 7 days
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxPoints = 50'000;
constexpr std::size_t kRecordBytes = 200;  // estimate for the log line

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 13> kIntervals{{
    {"1sec", 1},
    {"5sec", 5},
    {"10sec", 10},
    {"15sec", 15},
    {"30sec", 30},
    {"1min", 60},
    {"5min", 300},
    {"15min", 900},
    {"30min", 1800},
    {"1h", 3600},
    {"4h", 14400},
    {"12h", 43200},
    {"1d", 86400},
}};

// Wider ranges get coarser buckets, which bounds the number of points: one hour at 30 s gives 120,
// seven days at 900 s gives 672. The limits are inclusive.
std::uint32_t automatic_width(std::int64_t range_ms) {
  if (range_ms <= 600'000) return 5;
  if (range_ms <= 3'600'000) return 30;
  if (range_ms <= 86'400'000) return 60;
  if (range_ms <= 604'800'000) return 900;
  return 3600;
}

// A signed decimal: an optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. The check below then
  // refuses "+-5".
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  // RFC 3339 is tried first; text it does not accept may still be plain milliseconds.
  if (auto ms = runtime::parse_rfc3339_millis(text)) return ms;
  return parse_i64(text);
}

// Text that cannot be parsed is treated like a missing value after a warning, so a typing error
// yields the default edge and not a refusal.
std::int64_t window_edge(const std::optional<std::string>& text, std::int64_t fallback, std::string_view name) {
  if (!text) return fallback;
  if (auto ms = parse_time(*text)) return *ms;
  spdlog::warn("Invalid {} format: {}", name, *text);
  return fallback;
}

// Rounds down. `width` must not be 0, which holds for the table, for automatic_width and for the
// widened value in plan_history.
std::int64_t points(std::int64_t range_ms, std::uint32_t width) {
  return range_ms / saturating_mul<std::int64_t>(width, 1000);
}

void write_record(runtime::json::Writer& w, const SystemStats& s) {
  w.begin_object();
  w.key("cpu_usage");
  w.floating(static_cast<double>(s.cpu_usage));
  w.key("memory_total");
  w.unsigned_integer(s.memory_total);
  w.key("memory_used");
  w.unsigned_integer(s.memory_used);
  w.key("disk_total");
  w.unsigned_integer(s.disk_total);
  w.key("disk_used");
  w.unsigned_integer(s.disk_used);
  w.key("network_in");
  w.floating(s.network_in);
  w.key("network_out");
  w.floating(s.network_out);
  w.key("uptime");
  w.integer(s.uptime);
  w.key("timestamp");
  w.integer(s.timestamp);
  w.key("disk_archive_ops");
  write_archive_ops(w, s.disk_archive_ops);
  w.end_object();
}

}  // namespace

std::expected<HistoryWindow, std::string> plan_history(const StatsHistoryQuery& query, std::int64_t now_ms) {
  HistoryWindow win;
  win.start = window_edge(query.start_time, saturating_sub(now_ms, kDefaultSpanMs), "start_time");
  win.end = window_edge(query.end_time, now_ms, "end_time");
  if (win.start >= win.end) return std::unexpected(std::string("End time must be greater than start time"));
  // The edges may be arbitrary 64-bit numbers from the request, so a plain subtraction could
  // overflow.
  std::int64_t range = saturating_sub(win.end, win.start);
  if (range < 1000) return std::unexpected(std::string("Time range too small (minimum 1 second)"));

  std::optional<std::uint32_t> chosen;
  if (query.interval) {
    // The keyword must match exactly; "1hour" is not in the table and falls back to the automatic
    // width.
    auto it = std::find_if(kIntervals.begin(), kIntervals.end(),
                           [&](const auto& entry) { return entry.first == *query.interval; });
    if (it != kIntervals.end()) chosen = it->second;
    else spdlog::warn("Invalid interval: {}, using auto-detect", *query.interval);
  }
  win.width = chosen.value_or(automatic_width(range));

  std::int64_t estimated = points(range, win.width);
  if (estimated > kMaxPoints) {
    // Picks a width that brings the count down to about the cap. "1sec" over seven days estimates
    // 604,800 points, and 604,800,000 / 50,000,000 rounds down to 12 s.
    std::int64_t wider = range / (kMaxPoints * 1000);
    if (wider < 2) wider = 1;
    // A huge range can give a quotient beyond 32 bits, so it is clamped before the narrowing cast.
    auto width = static_cast<std::uint32_t>(std::min<std::int64_t>(wider, std::numeric_limits<std::uint32_t>::max()));
    spdlog::warn("Too many data points ({}) requested for range {}ms, adjusting interval from {}s to {}s", estimated,
                 range, win.width, width);
    win.width = width;
  }

  win.query_start = win.start;
  if (query.days) {
    std::int64_t d = *query.days < 2 ? 1 : *query.days;
    // `days` can move the query's start back but never forward, and values below 1 count as 1. The
    // width stays as chosen for the requested window: one hour with days=3 keeps 30 s buckets and
    // estimates 8,640 points.
    win.query_start = std::min(win.start, saturating_sub(now_ms, saturating_mul(d, kDayMs)));
  }
  win.query_points = points(saturating_sub(win.end, win.query_start), win.width);
  return win;
}

// Integer division puts a sample in its bucket and multiplying back gives the bucket's start: at
// width 60, timestamp 125,000 becomes 120,000. disk_archive_ops has no aggregate, so a bucket
// shows the value of one of its rows. The limit applies after sorting, so the earliest buckets are
// the ones kept. Only the numeric width is formatted into the text.
std::string history_sql(std::uint32_t width) {
  return fmt::format(
      "SELECT (timestamp / ({0} * 1000)) * ({0} * 1000) AS timestamp, ROUND(AVG(cpu_usage), 2) AS cpu_usage, "
      "MAX(memory_total) AS memory_total, CAST(AVG(memory_used) AS INTEGER) AS memory_used, "
      "MAX(disk_total) AS disk_total, CAST(AVG(disk_used) AS INTEGER) AS disk_used, "
      "ROUND(AVG(network_in), 3) AS network_in, ROUND(AVG(network_out), 3) AS network_out, "
      "MAX(uptime) AS uptime, disk_archive_ops FROM system_stats WHERE timestamp >= ? AND timestamp <= ? "
      "GROUP BY (timestamp / ({0} * 1000)) ORDER BY timestamp ASC LIMIT 100000",
      width);
}

runtime::Task<http::Outcome> get_system_stats_history_handler(StatsHistoryQuery query, db::Pool pool) {
  auto window = plan_history(query, runtime::unix_millis(std::chrono::system_clock::now()));
  if (!window) co_return http::reject(http::Rejection::custom(std::move(window.error())));
  const HistoryWindow win = *window;
  spdlog::info("Fetching system stats history: range={}ms to {}ms, interval={}s, estimated_points={}", win.query_start,
               win.end, win.width, win.query_points);

  auto started = std::chrono::steady_clock::now();
  // The order matches the two placeholders. query_start is used here, not start; otherwise `days`
  // would have no effect.
  std::vector<db::Value> params{win.query_start, win.end};
  auto rows = co_await db::fetch_all(pool, history_sql(win.width), std::move(params));
  std::optional<db::DbError> failure;
  std::size_t count = 0;
  runtime::json::Writer w(false);
  if (!rows) {
    failure = rows.error();
  } else {
    w.begin_array();
    for (const auto& row : *rows) {
      auto record = db::map_system_stats_row(row);
      if (!record) {
        // One unreadable row fails the whole request; the array written so far is dropped in
        // favour of the rejection below.
        failure = record.error();
        break;
      }
      write_record(w, *record);
      ++count;
    }
    w.end_array();
    // The rows are already in the JSON text, so their memory can go before the response is built.
    rows->clear();
  }
  if (failure) {
    spdlog::error("Failed to fetch system stats history: {}", failure->text());
    co_return http::reject(http::Rejection::custom("Database error: " + failure->text()));
  }

  auto elapsed = runtime::duration_text(std::chrono::steady_clock::now() - started);
  if (count == 0) {
    // An empty window is logged as a warning but still answered with status 200 and an empty
    // array.
    spdlog::warn("No system stats history records found for range {} to {} with interval {}s", win.query_start, win.end,
                 win.width);
    spdlog::info("Query completed in {}, returned 0 records", elapsed);
  } else {
    spdlog::info("Query completed in {}, returned {} records ({} KB estimated)", elapsed, count,
                 count * kRecordBytes / 1024);
  }
  co_return http::Response::json(200, w.take());
}

}  // namespace pelorin::stats
