/*
 * Checks how fetched database rows become typed structs, and that a row which does not fit comes
 * back as an error. Each test opens a pool, inserts through a separate raw connection on the same
 * path, reads the data back with fetch_all and hands single rows to a mapping function. Bad input
 * is made in two places, in the inserted values and in the select list, which can leave out,
 * reorder or replace a column without touching the table. The queries themselves succeed, so a
 * failure belongs to the mapping step.
 */
#include "db/rows.hpp"
#include "db_test_support.hpp"

namespace pelorin::db::testing {
namespace {

TEST_F(DbTest, SessionRowsReadOpenAndClosedSessionsWithWideCounters) {
    auto pool = open_pool();
    RawDb raw(db_path());
    // The four counters of 'open' all exceed 2147483647, the largest signed 32-bit value, so
    // narrowing any of them to a 32-bit int would change the number compared below.
    raw.exec("INSERT INTO session_logs (session_id, token, ip, stream_name, request_type, start_time, last_activity, "
             "end_time, api_notified, bytes_downloaded, segments_downloaded, playlists_downloaded, duration) VALUES "
             "('open', 't', 'ip', 'news', 'live-hls', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:05+00:00', "
             "NULL, 1, 9000000000, 3000000000, 4000000000, 5000000000), "
             "('closed', 't', 'ip', 'news', 'dvr', 's', 'l', '2026-01-01T01:00:00.5+00:00', 0, 1, 2, 3, 4)");
    // The order by id is what ties index 0 to 'open' and index 1 to 'closed' in the lookups below.
    auto rows = run(fetch_all(pool, "SELECT * FROM session_logs ORDER BY id"));
    ASSERT_TRUE(rows.has_value());
    auto open = map_session_row((*rows)[0]);
    ASSERT_TRUE(open.has_value()) << open.error().text();
    EXPECT_EQ(open->session_id, "open");
    EXPECT_EQ(open->end_time, std::nullopt);
    EXPECT_EQ(open->api_notified, 1);
    EXPECT_EQ(open->bytes_downloaded, 9'000'000'000);
    EXPECT_EQ(open->segments_downloaded, 3'000'000'000);
    EXPECT_EQ(open->playlists_downloaded, 4'000'000'000);
    EXPECT_EQ(open->duration, 5'000'000'000);
    auto closed = map_session_row((*rows)[1]);
    ASSERT_TRUE(closed.has_value());
    // The fraction and offset come back as the text that was stored. The same row has 's' and 'l'
    // as its other times, so mapping must not insist on a valid date.
    EXPECT_EQ(closed->end_time, "2026-01-01T01:00:00.5+00:00");
    EXPECT_EQ(closed->request_type, "dvr");

    // A NULL where the schema forbids one fails the row.
    auto bad = run(fetch_all(pool, "SELECT id, session_id, token, ip, stream_name, request_type, start_time, "
                                   "last_activity, end_time, NULL AS api_notified, bytes_downloaded, "
                                   "segments_downloaded, playlists_downloaded, duration FROM session_logs"));
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(map_session_row((*bad)[0]).has_value());
}

TEST_F(DbTest, LogRowsAreFoundByName) {
    auto pool = open_pool();
    RawDb raw(db_path());
    raw.exec("INSERT INTO stream_logs (timestamp, message, level, stream_name) VALUES ('t1', 'hello', 'INFO', 'n')");
    // The columns are selected in a different order from the struct checks and with id last, so a
    // lookup by position would mix up the values.
    auto rows = run(fetch_all(pool, "SELECT level, message, timestamp, id FROM stream_logs"));
    ASSERT_TRUE(rows.has_value());
    auto row = map_log_row((*rows)[0]);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->id, 1);
    EXPECT_EQ(row->timestamp, "t1");
    EXPECT_EQ(row->message, "hello");
    EXPECT_EQ(row->level, "INFO");
    // Here level is absent from the result altogether, which must fail the row just as an unusable
    // value does.
    auto missing = run(fetch_all(pool, "SELECT id, timestamp, message FROM stream_logs"));
    EXPECT_FALSE(map_log_row((*missing)[0]).has_value());
}

TEST_F(DbTest, SystemStatsRowsParseArchiveOpsLeniently) {
    auto pool = open_pool();
    RawDb raw(db_path());
    struct Case {
        // Spliced into the INSERT as it stands, quotes included. DEFAULT is only a marker for this
        // loop and never reaches the SQL.
        const char* ops;  // SQL literal
        std::map<std::string, double> want;
    };
    // A repeated key keeps its last value, so a = 1 then a = 2 gives 2.0. Text that is not JSON,
    // an array, a non-numeric value or trailing text gives an empty map, while the row itself
    // still maps.
    const Case cases[] = {
        {"DEFAULT", {}},
        {"'{\"sda1\": 12, \"mapper/vg0-archive\": 0.5}'", {{"sda1", 12.0}, {"mapper/vg0-archive", 0.5}}},
        {"'{\"sda1\": 12.0, \"mapper/vg0-archive\": 5e-1}'", {{"sda1", 12.0}, {"mapper/vg0-archive", 0.5}}},
        {"'{\"a\": 1, \"a\": 2}'", {{"a", 2.0}}},
        {"'not json'", {}},
        {"'[1, 2]'", {}},
        {"'{\"a\": \"fast\"}'", {}},
        {"'{\"a\": 1} trailing'", {}},
    };
    // Gives each case its own timestamp, 1001 for the first, so the SELECT finds just the row that
    // case inserted.
    std::int64_t ts = 1000;
    for (const auto& c : cases) {
        ++ts;
        // For the marker both the column name and the value are left out, so the table's own
        // default applies; otherwise the value is appended after 77.
        const std::string ops = std::string(c.ops) == "DEFAULT" ? "" : std::string(", ") + c.ops;
        raw.exec("INSERT INTO system_stats (timestamp, cpu_usage, memory_total, memory_used, disk_total, disk_used, "
                 "network_in, network_out, uptime" + std::string(ops.empty() ? "" : ", disk_archive_ops") +
                 ") VALUES (" + std::to_string(ts) + ", 12.5, 16000000000, 8000000000, 2, 1, 1.5, 2.5, 77" + ops + ")");
        auto rows = run(fetch_all(pool, "SELECT * FROM system_stats WHERE timestamp = " + std::to_string(ts)));
        ASSERT_TRUE(rows.has_value());
        auto s = map_system_stats_row((*rows)[0]);
        ASSERT_TRUE(s.has_value()) << c.ops << ": " << s.error().text();
        EXPECT_EQ(s->disk_archive_ops, c.want) << c.ops;
        EXPECT_EQ(s->timestamp, ts);
        EXPECT_FLOAT_EQ(s->cpu_usage, 12.5f);
        EXPECT_EQ(s->memory_total, 16'000'000'000u);
        EXPECT_DOUBLE_EQ(s->network_out, 2.5);
        EXPECT_EQ(s->uptime, 77);
    }

    // The history selects aggregates named after the columns.
    auto agg = run(fetch_all(pool, "SELECT MAX(timestamp) AS timestamp, AVG(cpu_usage) AS cpu_usage, "
                                   "AVG(memory_total) AS memory_total, AVG(memory_used) AS memory_used, "
                                   "MAX(disk_total) AS disk_total, MAX(disk_used) AS disk_used, "
                                   "AVG(network_in) AS network_in, AVG(network_out) AS network_out, "
                                   "MAX(uptime) AS uptime, '{}' AS disk_archive_ops FROM system_stats"));
    ASSERT_TRUE(agg.has_value());
    auto a = map_system_stats_row((*agg)[0]);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    // SQLite's AVG yields a floating-point value, so the mapper has to accept 16000000000.0 for an
    // integer field. The rows so far all hold the same number, which keeps the average exact.
    EXPECT_EQ(a->memory_total, 16'000'000'000u);

    // NULL archive ops, or a negative size, fails the row.
    raw.exec("INSERT INTO system_stats (timestamp, cpu_usage, memory_total, memory_used, disk_total, disk_used, "
             "network_in, network_out, uptime, disk_archive_ops) VALUES (1, 1, 1, 1, 1, 1, 1, 1, 1, NULL), "
             "(2, 1, -5, 1, 1, 1, 1, 1, 1, '{}'), (3, 1, 1, 1, 1, 1, 1, 1, 'abc', '{}')");
    // Row 1 has the NULL, row 2 a memory_total of -5, and row 3 the text 'abc' as uptime. Leniency
    // covers only the content of the archive text, not these.
    for (int t : {1, 2, 3}) {
        auto rows = run(fetch_all(pool, "SELECT * FROM system_stats WHERE timestamp = " + std::to_string(t)));
        ASSERT_TRUE(rows.has_value());
        EXPECT_FALSE(map_system_stats_row((*rows)[0]).has_value()) << t;
    }
}

}  // namespace
}  // namespace pelorin::db::testing
