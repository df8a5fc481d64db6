/*
 * Deletes rows that have outlived their retention, in an hourly loop that carries on after a
 * failed run. A run reads the retention, turns days into cutoff times, prunes the log and
 * statistics tables in bounded batches, and then prunes the cluster tables with a fixed age of
 * seven days. Database errors travel up as DbResult values, and the run reports them to both the
 * process log and the system log. An error returned by the first step does not keep the second
 * from running.
 */
#include "db/cleanup.hpp"

#include <limits>

#include <spdlog/spdlog.h>

#include "runtime/time_text.hpp"

namespace pelorin::db {

namespace {

using SysClock = std::chrono::system_clock;

// now − days × 86,400 s, or nullopt when that lies before the Unix epoch (so far
// back that nothing stored can be older): the rule then deletes nothing.
std::optional<SysTime> cutoff_days(std::uint64_t days) {
    const auto now = SysClock::now();
    const std::int64_t now_s = runtime::unix_seconds(now);
    if (now_s < 0) return std::nullopt;
    const std::uint64_t span = days * 86'400ull;  // at most 2^32 · 86,400: no overflow in 64 bits
    // Zero days passes this test and gives a cutoff of now, so everything stamped earlier goes. At
    // the other end, 4,294,967,295 days is about 3.7e14 seconds, far more than have passed since
    // 1970, and gives nullopt.
    if (span > static_cast<std::uint64_t>(now_s)) return std::nullopt;
    return now - std::chrono::seconds(static_cast<std::int64_t>(span));
}

// The LIMIT sits in an inner SELECT because SQLite accepts it directly on a DELETE only when built
// with a special option. The one parameter of each statement is the cutoff as text.
const char* const DELETE_BY_TIME[] = {
    "DELETE FROM system_logs WHERE rowid IN (SELECT rowid FROM system_logs WHERE timestamp < ? LIMIT 50000)",
    "DELETE FROM client_requests WHERE rowid IN (SELECT rowid FROM client_requests WHERE timestamp < ? LIMIT 50000)",
    "DELETE FROM client_responses WHERE rowid IN (SELECT rowid FROM client_responses WHERE timestamp < ? LIMIT "
    "50000)",
    "DELETE FROM stream_logs WHERE rowid IN (SELECT rowid FROM stream_logs WHERE timestamp < ? LIMIT 50000)",
};
const char* const DELETE_SESSIONS =
    "DELETE FROM session_logs WHERE rowid IN (SELECT rowid FROM session_logs WHERE last_activity < ? LIMIT 50000)";
const char* const DELETE_STATS =
    "DELETE FROM system_stats WHERE rowid IN (SELECT rowid FROM system_stats WHERE timestamp < ? LIMIT 50000)";

// Repeats one bounded delete until it deletes nothing.
Task<DbResult<void>> delete_in_batches(const Pool& pool, const char* sql, Value cutoff, bool log_batches) {
    // With 120,000 old rows the rounds delete 50,000, 50,000, 20,000 and 0, and the zero ends the
    // loop.
    for (;;) {
        // Built anew for each round, because the call below moves it away.
        std::vector<Value> params{cutoff};
        auto n = co_await execute(pool, sql, std::move(params));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return DbResult<void>{};
        if (log_batches) spdlog::debug("Cleanup batch: deleted {} rows", *n);
        // Each statement already ran on the blocking pool, so other tasks got their turn.
    }
}

}  // namespace

Task<DbResult<void>> cleanup_old_logs(const Pool& pool, std::uint32_t log_days, std::uint32_t stats_days) {
    const auto log_cutoff = cutoff_days(log_days);
    const auto stats_cutoff = cutoff_days(stats_days);

    if (log_cutoff) {
        const std::string text = runtime::rfc3339(*log_cutoff);
        for (const char* sql : DELETE_BY_TIME) {
            auto r = co_await delete_in_batches(pool, sql, text, true);
            if (!r) co_return r;
        }
    }
    if (stats_cutoff) {
        auto r = co_await delete_in_batches(pool, DELETE_SESSIONS, runtime::rfc3339(*stats_cutoff), false);
        if (!r) co_return r;
        // This table is compared with a number of milliseconds, unlike the sessions above, which
        // are compared with RFC 3339 text.
        r = co_await delete_in_batches(pool, DELETE_STATS, runtime::unix_millis(*stats_cutoff), false);
        if (!r) co_return r;
    }
    // Asks for at most 1,000 free pages back. The deletions are done by now, so a failure here is
    // only logged and the result stays a success.
    if (auto r = co_await execute(pool, "PRAGMA incremental_vacuum(1000);"); !r) {
        spdlog::warn("Failed to run incremental_vacuum: {}", r.error());
    }
    co_return DbResult<void>{};
}

Task<DbResult<void>> cleanup_old_cluster_data(const Pool& pool, std::uint32_t days) {
    if (const auto cutoff = cutoff_days(days)) {
        const std::string text = runtime::rfc3339(*cutoff);
        std::vector<Value> p1{text};
        auto r = co_await execute(pool, "DELETE FROM cluster_stats WHERE timestamp < ?", std::move(p1));
        if (!r) co_return std::unexpected(r.error());
        std::vector<Value> p2{text};
        r = co_await execute(pool, "DELETE FROM cluster_logs WHERE timestamp < ?", std::move(p2));
        if (!r) co_return std::unexpected(r.error());
    }
    // Inactive nodes have their own limit of one day, whatever `days` says; a node still marked
    // active is kept however old its heartbeat.
    if (const auto node_cutoff = cutoff_days(1)) {
        std::vector<Value> params{runtime::rfc3339(*node_cutoff)};
        auto r = co_await execute(pool, "DELETE FROM cluster_nodes WHERE is_active = 0 AND last_heartbeat < ?",
                                  std::move(params));
        if (!r) co_return std::unexpected(r.error());
    }
    spdlog::debug("Cleaned up old cluster data older than {} days", days);
    co_return DbResult<void>{};
}

static Task<void> run_cleanup_once(const Database& db, const std::function<Retention()>& retention);

Task<void> db_cleanup_task(Database db, std::function<Retention()> retention) {
    const auto period = std::chrono::hours(1);
    auto next = std::chrono::steady_clock::now();  // first run at once
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // The schedule advances in fixed steps from the first run. If that run takes 90 minutes,
        // the second starts at once and the third is due at 120 minutes, not an hour after the
        // second ended.
        if (now < next) co_await runtime::sleep_for(next - now);
        // A run longer than the period is followed at once by the next.
        next += period;

        try {
            co_await run_cleanup_once(db, retention);
        } catch (const std::exception& e) {
            // Never let one bad run end the task.
            spdlog::warn("Database clean-up run failed: {}", e.what());
        }
    }
}

static Task<void> run_cleanup_once(const Database& db, const std::function<Retention()>& retention) {
    {
        Retention keep;
        try {
            keep = retention();
        } catch (const std::exception& e) {
            spdlog::warn("Failed to read retention settings, keeping every row this run: {}", e.what());
            // The largest day count makes cutoff_days() return nullopt, so both retention rules
            // are skipped. The default of zero would do the reverse and delete everything older
            // than now.
            keep = {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()};
        }
        if (auto r = co_await cleanup_old_logs(db.pool, keep.log_rotation_days, keep.log_rotation_stats)) {
            co_await log_system(db, "INFO", "Old logs and stats cleaned up successfully");
        } else {
            auto msg = fmt::format("Failed to cleanup old logs and stats: {}", r.error());
            spdlog::warn("{}", msg);
            co_await log_system(db, "WARN", std::move(msg));
        }
        if (auto r = co_await cleanup_old_cluster_data(db.pool, 7); !r) {
            auto msg = fmt::format("Failed to cleanup old cluster data: {}", r.error());
            spdlog::warn("{}", msg);
            co_await log_system(db, "WARN", std::move(msg));
        }
    }
}

}  // namespace pelorin::db
