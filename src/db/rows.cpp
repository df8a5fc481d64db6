/*
 * Turns result rows into records one column at a time, reading each column by name. The mappers
 * chain their reads with &&, so the first column that fails stops the chain and its error becomes
 * the result; a half-filled record is never returned. The statistics mapper also parses one text
 * column as JSON before it reads the plain numbers.
 */
#include "db/rows.hpp"

#include "runtime/json_record.hpp"

namespace pelorin::db {

namespace {

// Moves the value into `out` on success and the error into `err` on failure, leaving the other one
// untouched. The bool result is what lets the callers chain reads.
template <class T>
bool take(DbResult<T>&& r, T& out, DbError& err) {
    if (!r) {
        err = std::move(r.error());
        return false;
    }
    out = std::move(*r);
    return true;
}

// A JSON object of numbers; anything else gives an empty map. Read without building
// a document: the history reads one per record.
std::map<std::string, double> parse_ops(const std::string& text) {
    return runtime::json::read<std::map<std::string, double>>(text).value_or(std::map<std::string, double>{});
}

}  // namespace

DbResult<StreamLogRow> map_log_row(const Row& row) {
    StreamLogRow r;
    DbError e;
    if (take(row.i64("id"), r.id, e) && take(row.text("timestamp"), r.timestamp, e) &&
        take(row.text("message"), r.message, e) && take(row.text("level"), r.level, e)) {
        return r;
    }
    // Reached only after a read returned false, so `e` holds the error of that one column.
    return std::unexpected(e);
}

// Only `end_time` is read as optional, matching the one column of session_logs besides its key
// that is declared without NOT NULL.
DbResult<SessionLogRow> map_session_row(const Row& row) {
    SessionLogRow r;
    DbError e;
    if (take(row.i64("id"), r.id, e) && take(row.text("session_id"), r.session_id, e) &&
        take(row.text("token"), r.token, e) && take(row.text("ip"), r.ip, e) &&
        take(row.text("stream_name"), r.stream_name, e) && take(row.text("request_type"), r.request_type, e) &&
        take(row.text("start_time"), r.start_time, e) && take(row.text("last_activity"), r.last_activity, e) &&
        take(row.opt_text("end_time"), r.end_time, e) && take(row.i32("api_notified"), r.api_notified, e) &&
        take(row.i64("bytes_downloaded"), r.bytes_downloaded, e) &&
        take(row.i64("segments_downloaded"), r.segments_downloaded, e) &&
        take(row.i64("playlists_downloaded"), r.playlists_downloaded, e) &&
        take(row.i64("duration"), r.duration, e)) {
        return r;
    }
    return std::unexpected(e);
}

DbResult<stats::SystemStats> map_system_stats_row(const Row& row) {
    stats::SystemStats s;
    DbError e;
    std::string ops;
    if (!take(row.text("disk_archive_ops"), ops, e)) return std::unexpected(e);
    // A failed column read has already returned above, whereas text that does not parse costs only
    // the map: the row still maps, with no operations in it.
    s.disk_archive_ops = parse_ops(ops);
    if (take(row.f32("cpu_usage"), s.cpu_usage, e) && take(row.u64("memory_total"), s.memory_total, e) &&
        take(row.u64("memory_used"), s.memory_used, e) && take(row.u64("disk_total"), s.disk_total, e) &&
        take(row.u64("disk_used"), s.disk_used, e) && take(row.f64("network_in"), s.network_in, e) &&
        take(row.f64("network_out"), s.network_out, e) && take(row.i64("uptime"), s.uptime, e) &&
        take(row.i64("timestamp"), s.timestamp, e)) {
        return s;
    }
    return std::unexpected(e);
}

}  // namespace pelorin::db
