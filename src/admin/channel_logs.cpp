/*
 * Answers a page of stored log records as a JSON array, for one channel or for all of them. The
 * handler turns the query into a cutoff time and a lowest id, picks the matching SQL text, fetches
 * the rows and hands them to entries_json. A failed fetch and an unreadable column end in the same
 * kind of refusal.
 */
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "db/pool.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::admin {

namespace {

// The id comparison is strict, so a client passing the last id it has does not get that record
// again. Newest come first: if 1500 records match, the oldest 500 are left out.
constexpr std::string_view kAllQuery =
    "SELECT id, timestamp, message, level\n"
    "FROM stream_logs\n"
    "WHERE timestamp >= ? AND id > ?\n"
    "ORDER BY timestamp DESC\n"
    "LIMIT 1000";
constexpr std::string_view kOneQuery =
    "SELECT id, timestamp, message, level\n"
    "FROM stream_logs\n"
    "WHERE stream_name = ? AND timestamp >= ? AND id > ?\n"
    "ORDER BY timestamp DESC\n"
    "LIMIT 1000";

// The first column that cannot be read ends the whole conversion, so a partial array is never
// returned.
std::expected<std::string, db::DbError> entries_json(const std::vector<db::Row>& rows) {
  runtime::json::Writer w(false);
  w.begin_array();
  for (const auto& row : rows) {
    auto id = row.i64("id");
    auto timestamp = row.text("timestamp");
    auto message = row.text("message");
    auto level = row.text("level");
    if (!id) return std::unexpected(id.error());
    if (!timestamp) return std::unexpected(timestamp.error());
    if (!message) return std::unexpected(message.error());
    if (!level) return std::unexpected(level.error());
    w.begin_object();
    w.key("id");
    w.integer(*id);
    w.key("timestamp");
    w.string(*timestamp);
    w.key("message");
    w.string(*message);
    w.key("level");
    w.string(*level);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace

runtime::Task<http::Outcome> stream_logs_handler(ChannelAdmin admin, std::string name, LogTimeQuery query) {
  const server::StatePtr state = admin.state;
  const std::string key = name;
  const std::string cutoff = log_cutoff_text(query.hours, std::chrono::system_clock::now());
  // Without an id from the client, 0 lets every positive id through.
  const std::int64_t after = query.after_id.value_or(0);
  spdlog::info("Cutoff timestamp: {}, after_id: {}", cutoff, after);

  std::vector<db::Value> params;
  std::string sql;
  if (key == "all") {
    spdlog::debug("Executing query for all stream logs");
    sql = kAllQuery;
  } else {
    spdlog::debug("Executing query for stream: {}", key);
    sql = kOneQuery;
    params.push_back(db::text_value(key));
  }
  // Values are bound by position: the optional name first, then cutoff and id, in the order of the
  // placeholders in both queries.
  params.push_back(db::text_value(cutoff));
  params.push_back(db::int_value(after));

  auto rows = co_await db::fetch_all(state->pool, std::move(sql), std::move(params));
  // Starts as an error so that a failed fetch also lands in the branch below, which reports the
  // fetch error if there is one and the conversion error otherwise.
  std::expected<std::string, db::DbError> body = std::unexpected(db::DbError::pool_closed());
  if (rows) body = entries_json(*rows);
  if (!body) {
    const db::DbError& e = rows ? body.error() : rows.error();
    spdlog::error("Failed to fetch stream logs for key {}: {}", key, e);
    co_return refuse(fmt::format("Failed to fetch stream logs: {}", e));
  }
  spdlog::debug("Fetched {} logs from stream_logs", rows->size());
  co_return json_reply(std::move(*body));
}

}  // namespace pelorin::admin
