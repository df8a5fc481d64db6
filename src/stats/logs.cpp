/*
 * Builds the SELECT statements behind the log listings, runs them and turns their rows into a JSON
 * array. Each handler derives a cutoff text from the query, binds it together with the last id the
 * caller has seen, fetches the rows and passes them through read_entries to reply_log_entries. A
 * failed fetch and a row that cannot be mapped take the same way out: the error is logged and the
 * request is rejected with its text.
 */
#include "stats/logs.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "db/rows.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::stats {

namespace {

constexpr std::string_view kSystemLogsSql =
    "SELECT id, timestamp, message, level, 'system_logs' AS source\n"
    "FROM system_logs\n"
    "WHERE timestamp >= ? AND id > ?\n"
    "ORDER BY timestamp DESC\n"
    "LIMIT 1000";

// In SQL, joining text with NULL gives NULL, so each COALESCE wraps a whole optional piece:
// without a token, the words ' with token ' vanish along with it.
constexpr std::string_view kRequestsSelect =
    "SELECT id, timestamp,\n"
    "'Request from ' || ip || ' for stream ' || stream_name ||\n"
    "COALESCE(' with token ' || token, '') ||\n"
    "COALESCE(' (User-Agent: ' || user_agent || ')', '') AS message,\n"
    "'INFO' AS level\n"
    "FROM client_requests\n";

// Only code 200 is listed as INFO; other codes, such as 204, become WARN.
constexpr std::string_view kResponsesSelect =
    "SELECT id, timestamp,\n"
    "'Response for session ' || session_id || ' on stream ' || stream_name || ' with code ' || response_code ||\n"
    "COALESCE(' (allowed_sessions: ' || allowed_sessions || ')', '') AS message,\n"
    "CASE WHEN response_code = 200 THEN 'INFO' ELSE 'WARN' END AS level\n"
    "FROM client_responses\n";

// The limit applies after the sort, so when more than 1000 rows match, the oldest matches are the
// ones left out.
constexpr std::string_view kNewestFirst =
    "ORDER BY timestamp DESC\n"
    "LIMIT 1000";

// The views point at string constants, so a copy stays valid while a handler is suspended.
struct ClientLogTable {
  std::string_view select;
  std::string_view key_column;
  std::string_view source;
  std::string_view noun;  // "client requests" in the error texts
};

ClientLogTable table_of(ClientLog which) {
  if (which == ClientLog::requests) return {kRequestsSelect, "ip", "client_requests", "client requests"};
  return {kResponsesSelect, "session_id", "client_responses", "client responses"};
}

// The column name is pasted into the text because a placeholder cannot stand for one, so it must
// come from table_of and not from a request. The key itself is bound. For keyed requests the
// condition reads ip = ? AND timestamp >= ? AND id > ?, and the caller must bind its values in
// that order.
std::string client_sql(const ClientLogTable& t, bool keyed) {
  std::string sql(t.select);
  sql += "WHERE ";
  if (keyed) {
    sql += t.key_column;
    sql += " = ? AND ";
  }
  sql += "timestamp >= ? AND id > ?\n";
  sql += kNewestFirst;
  return sql;
}

// Rows of any of the three statements: id, timestamp, message and level.
db::DbResult<std::vector<LogEntry>> read_entries(const std::vector<db::Row>& rows, std::string_view source) {
  std::vector<LogEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto r = db::map_log_row(row);
    // One row that cannot be mapped fails the whole listing; no partial list is returned.
    if (!r) return std::unexpected(r.error());
    out.push_back({r->id, std::move(r->timestamp), std::move(r->message), std::move(r->level), std::string(source)});
  }
  return out;
}

std::string cutoff_for(const LogTimeQuery& query) {
  auto cutoff = admin::log_cutoff_text(query.hours, std::chrono::system_clock::now());
  spdlog::info("Cutoff timestamp: {}, after_id: {}", cutoff, query.after_id.value_or(0));
  return cutoff;
}

}  // namespace

http::Response reply_log_entries(const std::vector<LogEntry>& entries) {
  runtime::json::Writer w(false);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id");
    w.integer(e.id);
    w.key("timestamp");
    w.string_lossy(e.timestamp);
    w.key("message");
    w.string_lossy(e.message);
    w.key("level");
    w.string_lossy(e.level);
    w.key("source");
    w.string_lossy(e.source);
    w.end_object();
  }
  w.end_array();
  return http::Response::json(200, w.take());
}

runtime::Task<http::Outcome> get_system_logs_handler(LogTimeQuery query, db::Pool pool) {
  std::string cutoff = cutoff_for(query);
  // Same order as the placeholders. Without after_id, 0 is bound, which lets through every row
  // with a positive id.
  std::vector<db::Value> params{db::text_value(std::move(cutoff)), query.after_id.value_or(0)};
  auto rows = co_await db::fetch_all(pool, std::string(kSystemLogsSql), std::move(params));
  auto entries = rows ? read_entries(*rows, "system_logs") : std::unexpected(rows.error());
  if (!entries) {
    std::string message = "Failed to fetch system_logs: " + entries.error().text();
    spdlog::error("{}", message);
    co_return http::reject(http::Rejection::custom(std::move(message)));
  }
  co_return reply_log_entries(*entries);
}

runtime::Task<http::Outcome> get_client_logs_handler(ClientLog which, std::string key, LogTimeQuery query,
                                                     db::Pool pool) {
  const ClientLogTable table = table_of(which);
  std::string cutoff = cutoff_for(query);
  // The word "all" is reserved: it drops the key condition and its placeholder, so the parameter
  // list below has to shrink with it.
  bool keyed = key != "all";
  std::vector<db::Value> params;
  // Copied rather than moved, because the error log below still prints the key.
  if (keyed) params.push_back(db::text_value(key));
  params.push_back(db::text_value(std::move(cutoff)));
  params.push_back(query.after_id.value_or(0));
  auto rows = co_await db::fetch_all(pool, client_sql(table, keyed), std::move(params));
  auto entries = rows ? read_entries(*rows, table.source) : std::unexpected(rows.error());
  if (!entries) {
    auto error = entries.error().text();
    spdlog::error("Failed to fetch {} logs for key {}: {}", table.noun, key, error);
    co_return http::reject(http::Rejection::custom(fmt::format("Failed to fetch {} logs: {}", table.noun, error)));
  }
  co_return reply_log_entries(*entries);
}

}  // namespace pelorin::stats
