#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "db/pool.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::admin {

namespace {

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

// now - hours, kept within the years a timestamp text can hold (0001..9999):
// a window past either end means "everything" or "nothing", never a failure.
std::string cutoff_text(std::int64_t hours) {
  using namespace std::chrono;
  constexpr std::int64_t kSecondsLimit = 253402300799;  // 9999-12-31T23:59:59Z
  constexpr std::int64_t kSecondsFloor = -62135596800;  // 0001-01-01T00:00:00Z
  const std::int64_t now = runtime::unix_seconds(system_clock::now());
  const auto sub_second = system_clock::now().time_since_epoch() % seconds(1);
  std::int64_t shift = 0;
  std::int64_t at = 0;
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &shift) || __builtin_sub_overflow(now, shift, &at)) {
    at = hours > 0 ? kSecondsFloor : kSecondsLimit;
  }
  at = std::clamp(at, kSecondsFloor, kSecondsLimit);
  return runtime::rfc3339(system_clock::time_point(seconds(at)) + duration_cast<system_clock::duration>(sub_second));
}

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
  const std::string cutoff = cutoff_text(query.hours);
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
  params.push_back(db::text_value(cutoff));
  params.push_back(db::int_value(after));

  auto rows = co_await db::fetch_all(state->pool, std::move(sql), std::move(params));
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
