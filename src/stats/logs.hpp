#pragma once
// The log listings of the admin API: the server's own event log and the logs of
// viewer requests and of the answers given to viewers, newest first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/log_time_query.hpp"
#include "db/pool.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"

namespace pelorin::stats {

using admin::LogTimeQuery;

struct LogEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::string message;
  std::string level;
  std::string source;  // the table's name
};

enum class ClientLog { requests, responses };

// The entries as a JSON array; texts that are not valid UTF-8 (a viewer's
// User-Agent, say) are written with replacement characters.
http::Response reply_log_entries(const std::vector<LogEntry>& entries);

runtime::Task<http::Outcome> get_system_logs_handler(LogTimeQuery query, db::Pool pool);
// `key` is "all" or a client address (requests) or session id (responses).
runtime::Task<http::Outcome> get_client_logs_handler(ClientLog table, std::string key, LogTimeQuery query,
                                                     db::Pool pool);

}  // namespace pelorin::stats
