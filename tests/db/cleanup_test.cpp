/*
 * Runs the database cleanup against a real SQLite file and checks which rows survive. Rows are
 * planted through a second, raw connection with timestamps set relative to now, then the cleanup
 * functions run through the pool and the tables are counted again. Text timestamps come from
 * ago(), while system_stats holds Unix milliseconds. The last test drives the whole cleanup task
 * under a held write lock and follows its messages to both the log sink and the queue returned by
 * wire_log.
 */
#include "db/cleanup.hpp"
#include "db/writer.hpp"
#include "db_test_support.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string ago(Clock::duration d) { return runtime::rfc3339(Clock::now() - d); }

TEST_F(DbTest, OldLogsAreDeletedInBatchesOfFiftyThousand) {
    auto pool = open_pool();
    RawDb raw(db_path());
    // One transaction around all inserts makes the 120000 rows a single commit; committing them
    // singly would be far slower. It must be committed before the cleanup, which works through
    // another connection and needs the write lock.
    raw.exec("BEGIN");
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120000) "
             "INSERT INTO system_logs (timestamp, message, level) SELECT '" + ago(48h) + "', 'old', 'INFO' FROM n");
    raw.exec("INSERT INTO system_logs (timestamp, message, level) VALUES ('" + ago(1h) + "', 'recent', 'INFO')");
    raw.exec("INSERT INTO stream_logs (timestamp, message, level, stream_name) VALUES ('" + ago(48h) +
             "', 'old', 'INFO', 'news'), ('" + ago(1h) + "', 'recent', 'INFO', 'news')");
    raw.exec("INSERT INTO client_requests (timestamp, ip, stream_name) VALUES ('" + ago(48h) + "', 'ip', 'news')");
    raw.exec("INSERT INTO client_responses (timestamp, session_id, stream_name, response_code, allowed_sessions) "
             "VALUES ('" + ago(48h) + "', 's', 'news', 200, 1)");
    raw.exec("COMMIT");

    // One day is the limit for both logs and statistics, so rows 48 hours old go and rows one hour
    // old stay.
    auto r = run(cleanup_old_logs(pool, 1, 1));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // 120000 old rows split into two batches of 50000 and a last one of 20000. The three
    // single-row batches are the old rows in stream_logs, client_requests and client_responses.
    EXPECT_EQ(sink_->count("debug|Cleanup batch: deleted 50000 rows"), 2u);
    EXPECT_EQ(sink_->count("debug|Cleanup batch: deleted 20000 rows"), 1u);
    EXPECT_EQ(sink_->count("debug|Cleanup batch: deleted 1 rows"), 3u);
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM system_logs"), 1);
    EXPECT_EQ(raw.scalar_text("SELECT message FROM system_logs"), "recent");
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM stream_logs"), 1);
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM client_requests"), 0);
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM client_responses"), 0);
}

// The second retention value governs sessions and statistics, apart from the first one for logs. A
// session is judged by its last activity: the one started 30 days ago but active an hour ago
// stays, the one idle for 8 days goes at a limit of 7.
TEST_F(DbTest, SessionsAndStatsFollowTheStatisticsRetention) {
    auto pool = open_pool();
    RawDb raw(db_path());
    auto add_session = [&](const std::string& id, const std::string& start, const std::string& last) {
        raw.exec("INSERT INTO session_logs (session_id, token, ip, stream_name, request_type, start_time, "
                 "last_activity, bytes_downloaded, segments_downloaded, playlists_downloaded) VALUES ('" + id +
                 "', 't', 'ip', 'news', 'live-hls', '" + start + "', '" + last + "', 0, 0, 0)");
    };
    add_session("long-but-active", ago(24h * 30), ago(1h));
    add_session("idle-open", ago(24h * 10), ago(24h * 8));
    // Read once and reused, so that the surviving row can be compared exactly at the end. 8 days
    // are 691200000 milliseconds, just past the 7-day limit, and the 6-day row is within it.
    const auto now_ms = runtime::unix_millis(Clock::now());
    raw.exec("INSERT INTO system_stats (timestamp) VALUES (" + std::to_string(now_ms - 8 * 86'400'000ll) + "), (" +
             std::to_string(now_ms - 6 * 86'400'000ll) + ")");
    raw.exec("INSERT INTO system_logs (timestamp, message, level) VALUES ('" + ago(1s) + "', 'just now', 'INFO')");

    // Logs kept for 0 days: everything written before the run goes.
    ASSERT_TRUE(run(cleanup_old_logs(pool, 0, 7)).has_value());
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM system_logs"), 0);
    EXPECT_EQ(raw.scalar_text("SELECT group_concat(session_id) FROM session_logs"), "long-but-active");
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM system_stats"), 1);
    EXPECT_EQ(raw.scalar_int("SELECT min(timestamp) FROM system_stats"), now_ms - 6 * 86'400'000ll);
}

// Retention values reaching back before 1970 must delete nothing and must not fail. A signed
// 64-bit count of nanoseconds covers about 106751 days, so even 200000 days would overflow one if
// multiplied out unchecked, and a wrapped cutoff could land in the future and empty the tables.
TEST_F(DbTest, HugeRetentionKeepsEverythingWithoutFailing) {
    auto pool = open_pool();
    RawDb raw(db_path());
    raw.exec("INSERT INTO system_logs (timestamp, message, level) VALUES ('1971-01-01T00:00:00+00:00', 'ancient', 'INFO')");
    raw.exec("INSERT INTO system_stats (timestamp) VALUES (1000)");
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t days : {max, max / 2, 200'000u}) {
        auto r = run(cleanup_old_logs(pool, days, days));
        ASSERT_TRUE(r.has_value()) << days;
        auto c = run(cleanup_old_cluster_data(pool, days));
        ASSERT_TRUE(c.has_value()) << days;
    }
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM system_logs"), 1);
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM system_stats"), 1);
}

// Inactive nodes have a limit of their own, between 23 and 25 hours here, which does not follow
// the 7 days passed in. An active node stays even with a heartbeat 30 days old. The 7 days apply
// to cluster_logs and cluster_stats.
TEST_F(DbTest, ClusterCleanupKeepsActiveAndRecentNodes) {
    auto pool = open_pool();
    RawDb raw(db_path());
    auto add_node = [&](const std::string& id, int active, Clock::duration age) {
        raw.exec("INSERT INTO cluster_nodes (id, address, port, is_active, last_heartbeat, created_at, updated_at) "
                 "VALUES ('" + id + "', 'a', 1, " + std::to_string(active) + ", '" + ago(age) + "', 'x', 'x')");
    };
    add_node("inactive-23h", 0, 23h);
    add_node("inactive-25h", 0, 25h);
    add_node("active-30d", 1, 24h * 30);
    raw.exec("INSERT INTO cluster_logs (timestamp, cluster_id, node_id, event_type, message) VALUES ('" + ago(24h * 8) +
             "', 'c', 'n', 'e', 'old'), ('" + ago(24h * 6) + "', 'c', 'n', 'e', 'new')");
    raw.exec("INSERT INTO cluster_stats (timestamp, cluster_id, total_nodes, active_nodes, total_streams, "
             "total_clients, avg_cpu_usage, avg_memory_usage, mode) VALUES ('" + ago(24h * 8) +
             "', 'c', 1, 1, 1, 1, 0, 0, 'm')");
    ASSERT_TRUE(run(cleanup_old_cluster_data(pool, 7)).has_value());
    EXPECT_EQ(sink_->count("debug|Cleaned up old cluster data older than 7 days"), 1u);
    // The inner query sorts first because group_concat on its own promises no order.
    EXPECT_EQ(raw.scalar_text("SELECT group_concat(id) FROM (SELECT id FROM cluster_nodes ORDER BY id)"),
              "active-30d,inactive-23h");
    EXPECT_EQ(raw.scalar_text("SELECT group_concat(message) FROM cluster_logs"), "new");
    EXPECT_EQ(raw.scalar_int("SELECT count(*) FROM cluster_stats"), 0);
}

TEST_F(DbTest, CleanupTaskReportsFailuresAndStillRunsTheClusterStep) {
    // The short busy timeout makes a blocked write give up after about 20 ms, so both steps fail
    // quickly while the other connection holds the write lock.
    auto pool = open_pool({.busy_timeout = 20ms});
    auto [db, rx] = wire_log(pool);
    RawDb holder(db_path());
    holder.exec("BEGIN IMMEDIATE");
    // Enough old rows that the first delete needs the write lock.
    auto task = runtime::spawn(rt_.executor(), db_cleanup_task(db, [] { return Retention{1, 1}; }), "cleanup");
    // The cluster failure is the later of the two messages, so waiting for it means the first step
    // has already failed and been reported.
    ASSERT_TRUE(test::eventually([&] { return sink_->count("Failed to cleanup old cluster data") == 1; }, 10s));
    task.abort();
    holder.exec("COMMIT");
    EXPECT_EQ(sink_->count("warning|Failed to cleanup old logs and stats: database is locked"), 1u);
    EXPECT_EQ(sink_->count("warning|Failed to cleanup old cluster data: database is locked"), 1u);
    // Each failure is reported twice, as "warning" in the log sink and as a SystemLog with level
    // "WARN" in the queue, with the log step ahead of the cluster step.
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<SystemLog>(*first).level, "WARN");
    EXPECT_EQ(std::get<SystemLog>(*first).message, "Failed to cleanup old logs and stats: database is locked");
    auto second = rx.try_recv();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::get<SystemLog>(*second).message, "Failed to cleanup old cluster data: database is locked");

    // With the lock gone a run succeeds and says so.
    auto ok = runtime::spawn(rt_.executor(), db_cleanup_task(db, [] { return Retention{1, 1}; }), "cleanup");
    // Both failure entries were taken out above, so an entry found now comes from the second run.
    ASSERT_TRUE(test::eventually([&] { return rx.size() >= 1; }, 10s));
    ok.abort();
    auto third = rx.try_recv();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(std::get<SystemLog>(*third).level, "INFO");
    EXPECT_EQ(std::get<SystemLog>(*third).message, "Old logs and stats cleaned up successfully");
}

}  // namespace
}  // namespace pelorin::db::testing
