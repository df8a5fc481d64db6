#pragma once
// Hourly pruning of old rows.
#include <cstdint>
#include <functional>

#include "db/database.hpp"

namespace pelorin::db {

// Retention in days, read afresh at the start of every run.
struct Retention {
    std::uint32_t log_rotation_days = 0;   // system, channel, request and response logs
    std::uint32_t log_rotation_stats = 0;  // sessions and system statistics
};

inline constexpr std::int64_t CLEANUP_BATCH_ROWS = 50'000;

// Deletes log, request, response, session and statistics rows older than the
// retention, at most 50,000 rows per statement, then asks for free pages back.
Task<DbResult<void>> cleanup_old_logs(const Pool& pool, std::uint32_t log_days, std::uint32_t stats_days);

// Deletes cluster statistics and events older than `days`, and inactive nodes
// not heard from for 24 hours.
Task<DbResult<void>> cleanup_old_cluster_data(const Pool& pool, std::uint32_t days);

// Runs both every hour, the first time at once; never ends.
Task<void> db_cleanup_task(Database db, std::function<Retention()> retention);

}  // namespace pelorin::db
