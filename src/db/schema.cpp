/*
 * Holds the SQL that sets up the database, as two constant lists of single statements. Both take
 * their tables from one macro, so a table added or changed there reaches both. The full list must
 * be run in order: settings first, then tables, then the indexes that need those tables, and last
 * the removal of old indexes. The CREATE and DROP statements are conditional, so running a list
 * again on a finished database changes nothing.
 */
#include "db/schema.hpp"

#include <array>

namespace pelorin::db {

namespace {

// Adjacent literals join into one string, so only the commas between literals end a statement;
// losing one would merge two CREATE statements into a single entry. The last entry has no comma,
// and the place of use supplies it. IF NOT EXISTS looks at the table name alone: a column added
// here appears in new databases, but a table that already exists keeps its old columns until an
// ALTER TABLE adds them. In system_stats the integer timestamp is itself the key, so two samples
// with the same timestamp conflict.
#define PELORIN_TABLES                                                                                             \
    "CREATE TABLE IF NOT EXISTS system_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "      \
    "message TEXT NOT NULL, level TEXT NOT NULL)",                                                                 \
        "CREATE TABLE IF NOT EXISTS stream_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "  \
        "message TEXT NOT NULL, level TEXT NOT NULL, stream_name TEXT NOT NULL)",                                  \
        "CREATE TABLE IF NOT EXISTS session_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL " \
        "UNIQUE, token TEXT NOT NULL, ip TEXT NOT NULL, stream_name TEXT NOT NULL, request_type TEXT NOT NULL, "   \
        "start_time TEXT NOT NULL, last_activity TEXT NOT NULL, end_time TEXT, api_notified INTEGER NOT NULL "     \
        "DEFAULT 0, bytes_downloaded INTEGER NOT NULL, segments_downloaded INTEGER NOT NULL, "                     \
        "playlists_downloaded INTEGER NOT NULL, duration INTEGER NOT NULL DEFAULT 0)",                             \
        "CREATE TABLE IF NOT EXISTS client_requests (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT "    \
        "NULL, ip TEXT NOT NULL, user_agent TEXT, stream_name TEXT NOT NULL, token TEXT)",                         \
        "CREATE TABLE IF NOT EXISTS client_responses (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT "   \
        "NULL, session_id TEXT NOT NULL, stream_name TEXT NOT NULL, response_code INTEGER NOT NULL, "              \
        "allowed_sessions INTEGER NOT NULL)",                                                                      \
        "CREATE TABLE IF NOT EXISTS system_stats (timestamp INTEGER PRIMARY KEY, cpu_usage REAL, memory_total "    \
        "INTEGER, memory_used INTEGER, disk_total INTEGER, disk_used INTEGER, network_in REAL, network_out REAL, " \
        "uptime INTEGER, disk_archive_ops TEXT DEFAULT '{}')",                                                     \
        "CREATE TABLE IF NOT EXISTS cluster_nodes (id TEXT PRIMARY KEY, address TEXT NOT NULL, port INTEGER NOT "  \
        "NULL, is_master BOOLEAN NOT NULL DEFAULT 0, is_active BOOLEAN NOT NULL DEFAULT 1, last_heartbeat TEXT "   \
        "NOT NULL, load_cpu REAL NOT NULL DEFAULT 0.0, load_memory REAL NOT NULL DEFAULT 0.0, load_disk REAL NOT " \
        "NULL DEFAULT 0.0, active_streams INTEGER NOT NULL DEFAULT 0, active_clients INTEGER NOT NULL DEFAULT 0, " \
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",                                                     \
        "CREATE TABLE IF NOT EXISTS stream_assignments (stream_name TEXT PRIMARY KEY, assigned_nodes TEXT NOT "    \
        "NULL, primary_node TEXT NOT NULL, home_node TEXT NOT NULL DEFAULT '', assignment_mode TEXT NOT NULL, "     \
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",                                                     \
        "CREATE TABLE IF NOT EXISTS cluster_stats (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, " \
        "cluster_id TEXT NOT NULL, total_nodes INTEGER NOT NULL, active_nodes INTEGER NOT NULL, total_streams "    \
        "INTEGER NOT NULL, total_clients INTEGER NOT NULL, avg_cpu_usage REAL NOT NULL, avg_memory_usage REAL NOT " \
        "NULL, mode TEXT NOT NULL)",                                                                               \
        "CREATE TABLE IF NOT EXISTS cluster_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, " \
        "cluster_id TEXT NOT NULL, node_id TEXT NOT NULL, event_type TEXT NOT NULL, message TEXT NOT NULL, "       \
        "details TEXT)"

// The size is written out and must follow the macro: an eleventh table would not compile with 10
// here, while a removed one would compile and leave a null pointer as the last entry.
constexpr std::array<const char*, 10> TABLES{PELORIN_TABLES};

constexpr std::array INIT{
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA busy_timeout = 5000;",
    PELORIN_TABLES,
    // Channel logs are looked up by channel and time; cluster tables by time.
    "CREATE INDEX IF NOT EXISTS idx_stream_logs_timestamp ON stream_logs (timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_stream_logs_stream_timestamp ON stream_logs (stream_name, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_cluster_stats_timestamp ON cluster_stats (timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_cluster_logs_timestamp ON cluster_logs (timestamp)",
    // The tables every viewer request writes to carry no index besides their keys: each
    // index costs every insert its own pages, and these take several rows per request.
    // Databases made before lose theirs.
    "DROP INDEX IF EXISTS idx_system_logs_timestamp",
    "DROP INDEX IF EXISTS idx_session_logs_last_activity",
    "DROP INDEX IF EXISTS idx_client_requests_timestamp",
    "DROP INDEX IF EXISTS idx_client_requests_token_stream",
    "DROP INDEX IF EXISTS idx_client_responses_timestamp",
};

#undef PELORIN_TABLES

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it; its
// order is the order to run the statements in.
std::span<const char* const> init_statements() { return INIT; }
// Only the CREATE TABLE statements: a database built from this list alone has the keys and the
// UNIQUE constraint but none of the separate time indexes, and its connection settings stay as
// they were.
std::span<const char* const> table_statements() { return TABLES; }

}  // namespace pelorin::db
