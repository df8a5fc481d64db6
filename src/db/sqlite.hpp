#pragma once
// Thin synchronous layer over SQLite's C API: values, result rows read by column
// name, and one connection with its own cache of prepared statements.
// Everything here blocks; callers run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pelorin::db {

// One bound parameter or one column value. monostate is NULL.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

inline Value null_value() { return std::monostate{}; }
// Unsigned counters saturate at the largest SQLite integer rather than wrapping negative.
Value int_value(std::uint64_t v);
inline Value int_value(std::int64_t v) { return v; }
inline Value int_value(std::int32_t v) { return std::int64_t{v}; }
inline Value int_value(std::uint32_t v) { return std::int64_t{v}; }
inline Value text_value(std::string v) { return v; }
Value opt_text_value(const std::optional<std::string>& v);

// One result row; columns are found by name.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    // Raw access; a missing column is a decode error.
    DbResult<const Value*> column(std::string_view name) const;

    DbResult<std::string> text(std::string_view name) const;
    DbResult<std::optional<std::string>> opt_text(std::string_view name) const;
    DbResult<std::int64_t> i64(std::string_view name) const;
    DbResult<std::int32_t> i32(std::string_view name) const;
    DbResult<std::uint64_t> u64(std::string_view name) const;
    DbResult<double> f64(std::string_view name) const;
    DbResult<float> f32(std::string_view name) const;
    DbResult<bool> boolean(std::string_view name) const;

    const std::vector<std::string>& names() const { return *names_; }
    const std::vector<Value>& values() const { return values_; }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

struct ConnectionOptions {
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache = 100;
    // WAL pages after which a commit checkpoints; 0: never. Off: the pool's checkpointer
    // copies the WAL and flushes the files beside the writers. A checkpoint in a commit
    // makes the committer wait for the disk: 100-400 ms under a steady load, and once a
    // long reader let go of an old snapshot, the whole backlog (GBs, seconds) inside one
    // COMMIT of the log writer, while the log channel fills in tens of ms.
    int wal_autocheckpoint = 0;
    // Bytes the WAL file is cut back to when it starts over, after a reader held it long;
    // -1: never by the engine (the pool cuts it back in steps, Connection::trim_wal).
    std::int64_t journal_size_limit = 64 * 1024 * 1024;
    // Create the file when it is missing. Off for connections opened after start-up: a
    // database that vanished must fail loudly, not come back empty.
    bool create = false;
    // Asked once the file is open and before anything of it, its WAL or -shm is read;
    // false closes it and fails the open with the file_replaced error.
    std::function<bool()> still_the_file;
};

class Connection;

// A cached statement bound value by value in place, for bulk inserts that would
// otherwise copy every value into a Value first. Bound texts are not copied: they
// must stay alive until run() returns. The statement is reset after run() and when
// dropped unrun.
class Statement {
public:
    Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), next_(o.next_), rc_(o.rc_) {
        o.stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& text(std::string_view v);
    Statement& opt_text(const std::optional<std::string>& v);  // NULL when absent
    Statement& integer(std::int64_t v);
    Statement& integer(std::uint64_t v);  // saturates like int_value
    Statement& null();

    // Steps to the end; returns the rows changed.
    DbResult<std::uint64_t> run();

private:
    friend class Connection;
    Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    void reset();

    Connection* conn_;
    sqlite3_stmt* stmt_;
    int next_ = 1;
    int rc_ = 0;  // first binding failure
};

// One SQLite connection. Not thread-safe: one user at a time (the pool sees to that).
class Connection {
public:
    static DbResult<std::unique_ptr<Connection>> open(const std::string& path, const ConnectionOptions& opts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement (any number of parameters); returns the rows it changed.
    DbResult<std::uint64_t> execute(std::string_view sql, std::span<const Value> params = {});
    // Runs one statement and collects every result row.
    DbResult<std::vector<Row>> fetch_all(std::string_view sql, std::span<const Value> params = {});
    // The statement of `sql` from the cache, to be bound in place (see Statement).
    DbResult<Statement> statement(std::string_view sql);
    // Runs SQL text without parameters and without caching (may hold several statements).
    DbResult<void> exec_script(const char* sql);

    bool in_transaction() const;
    // Largest number of parameters one statement may bind.
    int max_variables() const;
    // Cheap check that the connection still answers.
    bool ping();
    // Copies what it can of the WAL into the database file without waiting for
    // anyone; returns the frames the WAL holds, -1 when the checkpoint failed.
    // `complete` (when given) tells whether every frame is in the database file now.
    // `copied` (when given) the frames that are in the database file now.
    int checkpoint_passive(bool* complete = nullptr, int* copied = nullptr);
    // Copies the whole WAL into the database file and cuts the WAL to nothing, waiting
    // (the busy timeout) for the writers and readers in the way; the engine's error
    // when it could not (a full disk, a reader that stayed).
    DbResult<void> checkpoint_truncate();
    // Cuts the WAL file of the database at `path` back toward `bound` bytes, by at most
    // `step`, never into the frames in use: under the write lock, so nothing is appended
    // meanwhile, and only past the frames of the log as it is now. The engine's own cut
    // (journal_size_limit) frees the whole excess inside the commit that starts the WAL
    // over, which waits on the disk for every freed block (a discarding filesystem takes
    // hundreds of ms for a GB); in steps, a writer waits for one at most. Never waits for
    // the lock (busy: nothing is cut this time). Returns the WAL's size afterwards, or -1
    // when it could not tell.
    std::int64_t trim_wal(const std::string& path, std::int64_t bound, std::int64_t step);
    // Ends a checkpoint (or statement) under way on this connection from another thread.
    void interrupt();
    // Closing the last connection of the file then leaves the WAL as it is rather than
    // copying it all first (which takes seconds for a long one); the next open reads it.
    void skip_checkpoint_on_close();

    std::chrono::steady_clock::time_point created() const { return created_; }
    sqlite3* handle() const { return db_; }

private:
    friend class Statement;
    explicit Connection(sqlite3* db, const ConnectionOptions& opts);
    DbResult<sqlite3_stmt*> prepare(std::string_view sql);
    DbError last_error(int rc) const;

    sqlite3* db_;
    ConnectionOptions opts_;
    std::chrono::steady_clock::time_point created_;
    // Texts of the log writer's batch inserts run to kilobytes and differ from one
    // another in their length: hashing their ends and length, not every byte, keeps a
    // look-up cheap (equal hashes are still told apart by the whole text).
    struct SqlTextHash {
        std::size_t operator()(std::string_view s) const noexcept;
    };
    // LRU cache of prepared statements keyed by their text.
    std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator, SqlTextHash>
        cache_;
};

}  // namespace pelorin::db
