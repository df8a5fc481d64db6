#pragma once
// The log listings of the admin API: the server's own event log and the logs of
// viewer requests and of the answers given to viewers, newest first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/pool.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/json_record.hpp"
#include "runtime/task.hpp"

namespace pelorin::stats {

struct LogTimeQuery {
  std::int64_t hours = 1;               // look-back from now
  std::optional<std::int64_t> after_id;  // only rows with a larger id
};

struct LogEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::string message;
  std::string level;
  std::string source;  // the table's name
};

enum class ClientLog { requests, responses };

// Now minus `hours` hours as stored log times are written; an hours value past the
// calendar's reach stops at its edge.
std::string log_cutoff(std::int64_t hours, std::chrono::system_clock::time_point now);

// The entries as a JSON array; texts that are not valid UTF-8 (a viewer's
// User-Agent, say) are written with replacement characters.
http::Response reply_log_entries(const std::vector<LogEntry>& entries);

runtime::Task<http::Outcome> get_system_logs_handler(LogTimeQuery query, db::Pool pool);
// `key` is "all" or a client address (requests) or session id (responses).
runtime::Task<http::Outcome> get_client_logs_handler(ClientLog table, std::string key, LogTimeQuery query,
                                                     db::Pool pool);

}  // namespace pelorin::stats

template <>
struct pelorin::runtime::json::Record<pelorin::stats::LogTimeQuery> {
  using Q = pelorin::stats::LogTimeQuery;
  static constexpr std::string_view name = "LogTimeQuery";
  static constexpr auto fields =
      std::make_tuple(field("hours", &Q::hours, [] { return std::int64_t{1}; }), field("after_id", &Q::after_id));
};
