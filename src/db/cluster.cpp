/*
 * Stores and reads cluster nodes, stream assignments, cluster events and statistics through the
 * connection pool. Writers bind values by position, run one statement and log only once it has
 * succeeded, apart from the statistics insert, which logs nothing. Readers fetch the rows and pass
 * them through a mapping function that checks the columns and turns a bad one into an error, which
 * fails the whole read. Times are written as RFC 3339 text, and the upserts carry the first
 * created_at over to the replacing row.
 */
#include "db/cluster.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::db {

namespace {

std::string now_text() { return runtime::rfc3339(std::chrono::system_clock::now()); }

// Fails in two ways: the column cannot be read as text, or the text does not parse as a time. The
// second error names the column and quotes the value, so the bad row can be found.
DbResult<std::chrono::system_clock::time_point> time_column(const Row& row, std::string_view name) {
    auto text = row.text(name);
    if (!text) return std::unexpected(text.error());
    auto t = runtime::parse_rfc3339(*text);
    if (!t) return std::unexpected(DbError::decode(fmt::format("column {}: not an RFC 3339 time: {}", name, *text)));
    return *t;
}

// Columns are read into separate results first and moved into the node only after the checks, so
// no failed result is ever dereferenced.
DbResult<ClusterNode> map_node(const Row& row) {
    ClusterNode n;
    auto hb = time_column(row, "last_heartbeat");
    if (!hb) return std::unexpected(hb.error());
    n.last_heartbeat = *hb;
    auto id = row.text("id");
    auto address = row.text("address");
    auto port = row.i64("port");
    auto is_master = row.boolean("is_master");
    auto is_active = row.boolean("is_active");
    auto cpu = row.f32("load_cpu");
    auto mem = row.f32("load_memory");
    auto disk = row.f32("load_disk");
    auto streams = row.i64("active_streams");
    auto clients = row.i64("active_clients");
    // Collects a pointer to the error of each failed column and null for each good one. The first
    // non-null pointer decides what is reported, so the list order is the order of precedence. A
    // column added above needs an entry here before its value may be used below.
    for (const DbError* e : {id ? nullptr : &id.error(), address ? nullptr : &address.error(),
                             port ? nullptr : &port.error(), is_master ? nullptr : &is_master.error(),
                             is_active ? nullptr : &is_active.error(), cpu ? nullptr : &cpu.error(),
                             mem ? nullptr : &mem.error(), disk ? nullptr : &disk.error(),
                             streams ? nullptr : &streams.error(), clients ? nullptr : &clients.error()}) {
        if (e) return std::unexpected(*e);
    }
    n.id = std::move(*id);
    n.address = std::move(*address);
    // The conversion does not reject large values: a stored 65,616 becomes port 80.
    n.port = static_cast<std::uint16_t>(*port);  // low 16 bits
    n.is_master = *is_master;
    n.is_active = *is_active;
    n.load_cpu = *cpu;
    n.load_memory = *mem;
    n.load_disk = *disk;
    // By the same rule a stored -1 becomes 4,294,967,295.
    n.active_streams = static_cast<std::uint32_t>(*streams);  // low 32 bits
    n.active_clients = static_cast<std::uint32_t>(*clients);
    return n;
}

DbResult<StreamAssignment> map_assignment(const Row& row) {
    StreamAssignment a;
    auto nodes_text = row.text("assigned_nodes");
    if (!nodes_text) return std::unexpected(nodes_text.error());
    // The parser throws on malformed text, and the two checks below throw on JSON of the wrong
    // shape, such as "a" or [1]. The single handler turns each of these into a decode error for
    // the column.
    try {
        auto j = nlohmann::json::parse(*nodes_text);
        if (!j.is_array()) throw std::runtime_error("not a JSON array");
        for (const auto& v : j) {
            if (!v.is_string()) throw std::runtime_error("array member is not a string");
            a.assigned_nodes.push_back(v.get<std::string>());
        }
    } catch (const std::exception& e) {
        return std::unexpected(DbError::decode(fmt::format("column assigned_nodes: {}", e.what())));
    }
    auto created = time_column(row, "created_at");
    if (!created) return std::unexpected(created.error());
    auto updated = time_column(row, "updated_at");
    if (!updated) return std::unexpected(updated.error());
    a.created_at = *created;
    a.updated_at = *updated;
    // Pairs each text field with its column name, so one loop does the reading and the error
    // check. The pointers refer to the local object, which is filled in place.
    for (auto [field, name] : {std::pair{&a.stream_name, "stream_name"}, std::pair{&a.primary_node, "primary_node"},
                               std::pair{&a.home_node, "home_node"},
                               std::pair{&a.assignment_mode, "assignment_mode"}}) {
        auto v = row.text(name);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    return a;
}

// `["a", "b"]`: the list as the log line shows it.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : items[i]) {
            // Only quotes and backslashes are escaped; control characters pass through unchanged.
            // The result is meant for the log, while the stored list is encoded separately.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

DbResult<ClusterLogEntry> map_log_entry(const Row& row) {
    ClusterLogEntry e;
    auto details = row.opt_text("details");
    if (!details) return std::unexpected(details.error());
    // The outer result says whether the column could be read, the inner optional whether it holds
    // a value. A missing value leaves the details null.
    if (*details) {
        // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
        // Such an entry is still listed, with null details, whereas a bad node list fails its
        // assignment.
        auto parsed = nlohmann::json::parse(**details, nullptr, false);
        if (!parsed.is_discarded()) e.details = std::move(parsed);
    }
    // The timestamp is passed on as the stored text and not parsed, so an odd value does not fail
    // the entry.
    for (auto [field, name] : {std::pair{&e.timestamp, "timestamp"}, std::pair{&e.cluster_id, "cluster_id"},
                               std::pair{&e.node_id, "node_id"}, std::pair{&e.event_type, "event_type"},
                               std::pair{&e.message, "message"}}) {
        auto v = row.text(name);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    return e;
}

}  // namespace

// Both references are used across the co_await, node even after it for the log line, so the caller
// must keep them alive until the task has finished.
Task<DbResult<void>> upsert_cluster_node(const Pool& pool, const ClusterNode& node) {
    // The order must match the placeholders in the statement. The id appears twice, as the new key
    // and for the created_at lookup; the two times at the end are the fallback for created_at and
    // the new updated_at.
    std::vector<Value> params{
        node.id,
        node.address,
        std::int64_t{node.port},
        std::int64_t{node.is_master ? 1 : 0},
        std::int64_t{node.is_active ? 1 : 0},
        runtime::rfc3339(node.last_heartbeat),
        static_cast<double>(node.load_cpu),
        static_cast<double>(node.load_memory),
        static_cast<double>(node.load_disk),
        std::int64_t{node.active_streams},
        std::int64_t{node.active_clients},
        node.id,
        now_text(),
        now_text(),
    };
    // OR REPLACE deletes the row that conflicts and inserts a new one, so columns not supplied
    // would be lost. The subquery fetches the old created_at before that happens; for a new id it
    // yields NULL and COALESCE takes the current time.
    auto r = co_await execute(
        pool,
        "INSERT OR REPLACE INTO cluster_nodes (id, address, port, is_master, is_active, last_heartbeat, load_cpu, "
        "load_memory, load_disk, active_streams, active_clients, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, COALESCE((SELECT created_at FROM cluster_nodes WHERE id = ?), ?), ?)",
        std::move(params));
    if (!r) co_return std::unexpected(r.error());
    spdlog::debug("Upserted cluster node: {} ({}:{})", node.id, node.address, node.port);
    co_return DbResult<void>{};
}

Task<DbResult<std::vector<ClusterNode>>> get_active_cluster_nodes(const Pool& pool) {
    // The flag is sorted downwards, so masters (1) come before the others (0), and the id makes
    // the order stable within each group.
    auto rows = co_await fetch_all(pool,
                                   "SELECT id, address, port, is_master, is_active, last_heartbeat, load_cpu, "
                                   "load_memory, load_disk, active_streams, active_clients FROM cluster_nodes "
                                   "WHERE is_active = 1 ORDER BY is_master DESC, id ASC");
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<ClusterNode> out;
    out.reserve(rows->size());
    // One row that cannot be mapped fails the whole call; no shortened list is returned.
    for (const auto& row : *rows) {
        auto n = map_node(row);
        if (!n) co_return std::unexpected(n.error());
        out.push_back(std::move(*n));
    }
    co_return out;
}

Task<DbResult<void>> upsert_stream_assignment(const Pool& pool, const StreamAssignment& a) {
    std::string nodes_json;
    // The node list is stored as JSON text in one column. An exception while encoding it ends the
    // call before anything is written.
    try {
        nodes_json = runtime::json::write_compact(nlohmann::json(a.assigned_nodes));
    } catch (const std::exception& e) {
        co_return std::unexpected(DbError::encode(e.what()));
    }
    // The created_at and updated_at fields of the argument are not used: the first comes from the
    // existing row or the clock, the second from the clock. The name is bound twice, once for the
    // row and once for the lookup.
    std::vector<Value> params{a.stream_name, nodes_json,    a.primary_node, a.home_node,
                              a.assignment_mode, a.stream_name, now_text(),     now_text()};
    auto r = co_await execute(pool,
                              "INSERT OR REPLACE INTO stream_assignments (stream_name, assigned_nodes, primary_node, "
                              "home_node, assignment_mode, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                              "COALESCE((SELECT created_at FROM stream_assignments WHERE stream_name = ?), ?), ?)",
                              std::move(params));
    if (!r) co_return std::unexpected(r.error());
    spdlog::debug("Upserted stream assignment: {} -> {} (primary: {}, home: {})", a.stream_name,
                  quoted_list(a.assigned_nodes), a.primary_node, a.home_node);
    co_return DbResult<void>{};
}

Task<DbResult<std::vector<StreamAssignment>>> get_stream_assignments(const Pool& pool) {
    auto rows = co_await fetch_all(pool,
                                   "SELECT stream_name, assigned_nodes, primary_node, home_node, assignment_mode, "
                                   "created_at, updated_at FROM stream_assignments ORDER BY stream_name ASC");
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<StreamAssignment> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto a = map_assignment(row);
        if (!a) co_return std::unexpected(a.error());
        out.push_back(std::move(*a));
    }
    co_return out;
}

Task<DbResult<std::optional<StreamAssignment>>> get_stream_assignment(const Pool& pool, std::string stream_name) {
    std::vector<Value> params{std::move(stream_name)};
    auto rows = co_await fetch_all(pool,
                                   "SELECT stream_name, assigned_nodes, primary_node, home_node, assignment_mode, "
                                   "created_at, updated_at FROM stream_assignments WHERE stream_name = ?",
                                   std::move(params));
    if (!rows) co_return std::unexpected(rows.error());
    // No row is a success holding nullopt, so callers must tell it apart from a database error by
    // checking both layers.
    if (rows->empty()) co_return std::optional<StreamAssignment>{};
    auto a = map_assignment(rows->front());
    if (!a) co_return std::unexpected(a.error());
    co_return std::optional<StreamAssignment>(std::move(*a));
}

Task<DbResult<void>> remove_stream_assignment(const Pool& pool, std::string stream_name) {
    // The name is copied, not moved, because the log line below still needs it. A name without a
    // row also counts as success, since the number of deleted rows is not examined.
    std::vector<Value> params{stream_name};
    auto r = co_await execute(pool, "DELETE FROM stream_assignments WHERE stream_name = ?", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    spdlog::debug("Removed stream assignment for: {}", stream_name);
    co_return DbResult<void>{};
}

Task<DbResult<void>> log_cluster_event(const Pool& pool, std::string cluster_id, std::string node_id,
                                       std::string event_type, std::string message,
                                       std::optional<std::string> details) {
    // The event is stamped here and not by the caller. The strings are copied because the log line
    // after the insert prints them again.
    std::vector<Value> params{now_text(), cluster_id, node_id, event_type, message, opt_text_value(details)};
    auto r = co_await execute(pool,
                              "INSERT INTO cluster_logs (timestamp, cluster_id, node_id, event_type, message, "
                              "details) VALUES (?, ?, ?, ?, ?, ?)",
                              std::move(params));
    if (!r) co_return std::unexpected(r.error());
    spdlog::info("Cluster event logged: {} - {} - {} - {}", cluster_id, node_id, event_type, message);
    co_return DbResult<void>{};
}

Task<DbResult<void>> mark_node_inactive(const Pool& pool, std::string node_id) {
    // Only the flag and updated_at change. The heartbeat stays as it was, so the one-day limit in
    // cleanup_old_cluster_data() counts from the last heartbeat and not from this call.
    std::vector<Value> params{now_text(), node_id};
    auto r = co_await execute(pool, "UPDATE cluster_nodes SET is_active = 0, updated_at = ? WHERE id = ?",
                              std::move(params));
    if (!r) co_return std::unexpected(r.error());
    spdlog::warn("Marked cluster node {} as inactive", node_id);
    co_return DbResult<void>{};
}

Task<DbResult<void>> insert_cluster_stats(const Pool& pool, const ClusterStatsRow& row) {
    // Adds a new row on each call and never replaces one. The time is the caller's, and
    // cleanup_old_cluster_data() later compares that same column with its cutoff.
    std::vector<Value> params{
        runtime::rfc3339(row.timestamp),
        row.cluster_id,
        std::int64_t{row.total_nodes},
        std::int64_t{row.active_nodes},
        std::int64_t{row.total_streams},
        std::int64_t{row.total_clients},
        static_cast<double>(row.avg_cpu_usage),
        static_cast<double>(row.avg_memory_usage),
        row.mode,
    };
    auto r = co_await execute(pool,
                              "INSERT INTO cluster_stats (timestamp, cluster_id, total_nodes, active_nodes, "
                              "total_streams, total_clients, avg_cpu_usage, avg_memory_usage, mode) VALUES (?, ?, ?, "
                              "?, ?, ?, ?, ?, ?)",
                              std::move(params));
    if (!r) co_return std::unexpected(r.error());
    co_return DbResult<void>{};
}

Task<DbResult<std::vector<ClusterLogEntry>>> get_cluster_logs(const Pool& pool, std::string cluster_id,
                                                              std::int64_t hours) {
    // The clock's range is about ±292 years around 1970; keep the cutoff inside it.
    constexpr std::int64_t bound = 2'000'000;
    // 2,000,000 hours is about 228 years. With the clock some 56 years past 1970, even the largest
    // negative value, which puts the cutoff in the future, stays near 284 years and inside the
    // range.
    const std::int64_t clamped = std::clamp(hours, -bound, bound);
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(clamped);
    // The cutoff has the same text form that log_cluster_event() writes, so the query compares
    // like with like.
    std::vector<Value> params{cluster_id, runtime::rfc3339(cutoff)};
    auto rows = co_await fetch_all(pool,
                                   "SELECT timestamp, cluster_id, node_id, event_type, message, details\n"
                                   "             FROM cluster_logs\n"
                                   "             WHERE cluster_id = ? AND timestamp >= ?\n"
                                   "             ORDER BY timestamp DESC",
                                   std::move(params));
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<ClusterLogEntry> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto e = map_log_entry(row);
        if (!e) co_return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    co_return out;
}

}  // namespace pelorin::db
