/*
 * Opens SQLite connections, runs SQL on them, and turns rows and failures into the typed values
 * and errors callers get. execute, fetch_all and statement all take their compiled statement from
 * prepare, whose LRU cache owns it until eviction or the connection's destructor finalizes it; a
 * user only resets it. Values go in either as a span through bind_all or one at a time through
 * Statement, which counts positions and checks them in run. Rows come out through column_value
 * into Row, whose getters convert by name and report a mismatch as a decode error. The WAL
 * functions use the same handle, except that trim_wal also edits the -wal file itself while
 * holding SQLite's write lock.
 */
#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace pelorin::db {

// Only decode and encode errors get a prefix here; the other kinds already carry a full sentence.
// A NULL in column id reads "error decoding column: column id: unexpected NULL".
std::string DbError::text() const {
    switch (kind) {
    case Kind::sqlite:
        return message;
    case Kind::io:
        return message;
    case Kind::pool_timeout:
    case Kind::pool_closed:
    case Kind::file_replaced:
        return message;
    case Kind::decode:
        return fmt::format("error decoding column: {}", message);
    case Kind::encode:
        return fmt::format("error encoding value: {}", message);
    }
    // Reached only by a kind that matches no case above.
    return message;
}

DbError DbError::pool_timeout() {
    return {Kind::pool_timeout, 0, "pool timed out while waiting for an open connection"};
}

// The code is 0 because no SQLite call failed: Connection::open raises this itself when its
// still_the_file check says no.
DbError DbError::file_replaced(const std::string& path) {
    return {Kind::file_replaced, 0,
            fmt::format("unable to open database file: {} is no longer the file the server opened", path)};
}

DbError DbError::pool_closed() {
    return {Kind::pool_closed, 0, "attempted to acquire a connection on a closed pool"};
}

// Clamps before the cast: 9223372036854775808 (2^63) is stored as 9223372036854775807, where a
// plain cast would give a negative number.
Value int_value(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

Value opt_text_value(const std::optional<std::string>& v) {
    if (v) return *v;
    return std::monostate{};
}

// ---- Row ----

DbResult<const Value*> Row::column(std::string_view name) const {
    // A linear scan in which the first match wins, so of two result columns with the same name
    // only the earlier can be read by name. The pointer returned leads into this row's own values
    // and is good only as long as the row is. Indexing values_ by the name's position relies on
    // both vectors having the same length, which fetch_all ensures by filling both from one column
    // count.
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == name) return &values_[i];
    }
    return std::unexpected(DbError::decode(fmt::format("no column found for name: {}", name)));
}

namespace {

DbError null_error(std::string_view name) {
    return DbError::decode(fmt::format("column {}: unexpected NULL", name));
}

// `want` is only a label for the message; the stored type is read from the variant. A blob is
// reported as TEXT, since column_value turns it into a string.
DbError type_error(std::string_view name, std::string_view want, const Value& v) {
    std::string_view got = std::holds_alternative<std::string>(v) ? "TEXT"
                           : std::holds_alternative<double>(v)    ? "REAL"
                           : std::holds_alternative<std::int64_t>(v) ? "INTEGER"
                                                                     : "NULL";
    return DbError::decode(fmt::format("column {}: mismatched types; {} is not compatible with {}", name, got, want));
}

DbError range_error(std::string_view name, std::string_view want) {
    return DbError::decode(fmt::format("column {}: value out of range for {}", name, want));
}

}  // namespace

// Numbers are not turned into text: an INTEGER column is a type error here, and NULL is an error
// of its own. Use opt_text where NULL is a normal value.
DbResult<std::string> Row::text(std::string_view name) const {
    auto c = column(name);
    if (!c) return std::unexpected(c.error());
    if (std::holds_alternative<std::monostate>(**c)) return std::unexpected(null_error(name));
    if (auto* s = std::get_if<std::string>(*c)) return *s;
    return std::unexpected(type_error(name, "TEXT", **c));
}

DbResult<std::optional<std::string>> Row::opt_text(std::string_view name) const {
    auto c = column(name);
    if (!c) return std::unexpected(c.error());
    if (std::holds_alternative<std::monostate>(**c)) return std::optional<std::string>{};
    if (auto* s = std::get_if<std::string>(*c)) return std::optional<std::string>{*s};
    return std::unexpected(type_error(name, "TEXT", **c));
}

DbResult<std::int64_t> Row::i64(std::string_view name) const {
    auto c = column(name);
    if (!c) return std::unexpected(c.error());
    const Value& v = **c;
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) {
        // Aggregates (AVG and the like) come back as REAL; take the whole part when it fits.
        if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. The bounds
            // are -2^63, which fits, and 2^63, which is one too large and so is excluded; casting
            // a double outside them, or a NaN, would be undefined behaviour.
            return static_cast<std::int64_t>(*d);
        }
        return std::unexpected(range_error(name, "INTEGER"));
    }
    if (std::holds_alternative<std::monostate>(v)) return std::unexpected(null_error(name));
    return std::unexpected(type_error(name, "INTEGER", v));
}

// Builds on i64, so a REAL is truncated first and the range is checked afterwards: 3.7 gives 3,
// while 2147483648 is a range error.
DbResult<std::int32_t> Row::i32(std::string_view name) const {
    auto v = i64(name);
    if (!v) return std::unexpected(v.error());
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(range_error(name, "a 32-bit integer"));
    }
    return static_cast<std::int32_t>(*v);
}

DbResult<std::uint64_t> Row::u64(std::string_view name) const {
    auto v = i64(name);
    if (!v) return std::unexpected(v.error());
    // The sign is tested after i64 has truncated, so a REAL of -0.5 becomes 0 and passes, while -1
    // is refused.
    if (*v < 0) return std::unexpected(range_error(name, "an unsigned integer"));
    return static_cast<std::uint64_t>(*v);
}

DbResult<double> Row::f64(std::string_view name) const {
    auto c = column(name);
    if (!c) return std::unexpected(c.error());
    const Value& v = **c;
    if (auto* d = std::get_if<double>(&v)) return *d;
    // An INTEGER is accepted too, as a column may hold whole numbers in that form; beyond 2^53 the
    // result is rounded to the nearest double.
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (std::holds_alternative<std::monostate>(v)) return std::unexpected(null_error(name));
    return std::unexpected(type_error(name, "REAL", v));
}

DbResult<float> Row::f32(std::string_view name) const {
    auto v = f64(name);
    if (!v) return std::unexpected(v.error());
    return static_cast<float>(*v);
}

DbResult<bool> Row::boolean(std::string_view name) const {
    auto c = column(name);
    if (!c) return std::unexpected(c.error());
    const Value& v = **c;
    // Any nonzero number counts as true, not just 1. NULL is an error rather than false.
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (auto* d = std::get_if<double>(&v)) return *d != 0.0;
    if (std::holds_alternative<std::monostate>(v)) return std::unexpected(null_error(name));
    return std::unexpected(type_error(name, "BOOLEAN", v));
}

// ---- Connection ----

Connection::Connection(sqlite3* db, const ConnectionOptions& opts)
    : db_(db), opts_(opts), created_(std::chrono::steady_clock::now()) {}

// Statements are finalized before the handle is closed. cache_ needs no cleanup of its own, as it
// holds only views and iterators into lru_. A Statement still alive at this point would later
// reset a finalized pointer, so each must be dropped before its connection.
Connection::~Connection() {
    for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, const ConnectionOptions& opts) {
    sqlite3* raw = nullptr;
    // One user at a time is guaranteed by the pool, so SQLite's own mutex is not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (opts.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when the open fails. The message lives in that
        // handle, so it is copied before the close; without a handle, only the generic text for
        // the code is available.
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        if (raw) sqlite3_close_v2(raw);
        return std::unexpected(DbError::sqlite(rc, std::move(msg)));
    }
    // SQLite opened the file by its path just now; the first statement opens its WAL and
    // -shm by the path too, which must not happen for another file put in its place.
    if (opts.still_the_file && !opts.still_the_file()) {
        sqlite3_close_v2(raw);
        return std::unexpected(DbError::file_replaced(path));
    }
    // From here conn owns the handle, so the early returns below close it through the destructor.
    std::unique_ptr<Connection> conn(new Connection(raw, opts));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(opts.busy_timeout.count()));
    sqlite3_wal_autocheckpoint(raw, opts.wal_autocheckpoint);
    // Every connection gets the same settings; journal_mode also reads the file
    // header, so a file that is not a database fails here.
    if (auto r = conn->exec_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r) {
        return std::unexpected(r.error());
    }
    const std::string limit = fmt::format("PRAGMA journal_size_limit = {};", opts.journal_size_limit);
    if (auto r = conn->exec_script(limit.c_str()); !r) return std::unexpected(r.error());
    return conn;
}

// SQLite keeps only the message of the latest call on the handle, so call this right after the
// failing call, before anything else uses the connection.
DbError Connection::last_error(int rc) const {
    return DbError::sqlite(rc, sqlite3_errmsg(db_));
}

// Result rows are discarded, as no callback is given. Execution stops at the first failing
// statement, and those before it keep their effect unless the script opened a transaction. SQLite
// allocates the error text, so it is copied and then freed here.
DbResult<void> Connection::exec_script(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return std::unexpected(DbError::sqlite(rc, std::move(msg)));
    }
    return {};
}

// Texts of up to 192 bytes are hashed whole; a longer one only by its first 96 bytes, its last 96
// and its length, so a 5000-byte insert costs 192 bytes of hashing. The head is shifted and added
// to the tail before the xor, because a plain xor of two equal ends would cancel out.
std::size_t Connection::SqlTextHash::operator()(std::string_view s) const noexcept {
    constexpr std::size_t kEnd = 96;
    const std::hash<std::string_view> h;
    if (s.size() <= 2 * kEnd) return h(s);
    const std::size_t head = h(s.substr(0, kEnd));
    const std::size_t tail = h(s.substr(s.size() - kEnd));
    return head ^ (tail + 0x9e3779b97f4a7c15ULL + (head << 6) + (head >> 2)) ^ (s.size() * 0xff51afd7ed558ccdULL);
}

// Returns a statement that the cache still owns: callers reset it but must not finalize it. The
// pointer holds only while its text is among the statement_cache most recently used; with room for
// 100, preparing a 101st distinct text finalizes the one unused for longest.
DbResult<sqlite3_stmt*> Connection::prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
        // splice relinks the node without moving it, so the stored iterator and the key's view
        // into the node's string both stay valid.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(last_error(rc));
    }
    // SQLite reports success with a null statement for text that is blank or only a comment;
    // caching that null would hand it to the binding and stepping code.
    if (!stmt) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
    // The text goes into the list first, because the map's key is a view of the string the node
    // owns, not of the caller's `sql`, which may be gone by the next look-up.
    lru_.emplace_front(std::string(sql), stmt);
    cache_.emplace(std::string_view(lru_.front().first), lru_.begin());
    while (lru_.size() > opts_.statement_cache) {
        auto& last = lru_.back();
        // The key is erased while its string still exists; popping the node first would leave the
        // map with a key that points to freed memory.
        cache_.erase(std::string_view(last.first));
        sqlite3_finalize(last.second);
        lru_.pop_back();
    }
    return stmt;
}

namespace {

// Binds params[0] to SQLite's parameter 1, and so on. The counts must match exactly: a short list
// would otherwise leave the rest as NULL without notice. SQLITE_RANGE tells the callers to report
// both counts instead of SQLite's own message.
int bind_all(sqlite3_stmt* stmt, std::span<const Value> params) {
    int n = sqlite3_bind_parameter_count(stmt);
    if (n != static_cast<int>(params.size())) return SQLITE_RANGE;
    for (int i = 0; i < n; ++i) {
        const Value& v = params[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        if (auto* iv = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, i + 1, *iv);
        } else if (auto* dv = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, i + 1, *dv);
        } else if (auto* sv = std::get_if<std::string>(&v)) {
            // SQLITE_STATIC means SQLite reads the caller's string without copying it, so params
            // must outlive the stepping. That holds in execute and fetch_all, where StmtReset
            // clears the bindings before the call returns.
            rc = sqlite3_bind_text64(stmt, i + 1, sv->data(), sv->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(stmt, i + 1);
        }
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Leaves a cached statement ready for its next use whatever happened.
struct StmtReset {
    sqlite3_stmt* stmt;
    ~StmtReset() {
        // The reset ends the execution, so that the statement no longer holds a read snapshot open
        // and can be bound again. Clearing the bindings then drops the pointers into the caller's
        // strings.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
        return std::monostate{};
    default: {
        // Text and blobs both end up here as strings. sqlite3_column_text may convert the value,
        // so the length is asked for afterwards; using that length rather than a terminator keeps
        // embedded zero bytes.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        int len = sqlite3_column_bytes(stmt, i);
        return std::string(p ? p : "", static_cast<std::size_t>(len));
    }
    }
}

}  // namespace

// Steps to the end and drops any rows. The count returned is that of the latest INSERT, UPDATE or
// DELETE on the connection, so after any other statement, such as a CREATE TABLE, it says nothing
// about that statement.
DbResult<std::uint64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StmtReset guard{*stmt};
    if (int rc = bind_all(*stmt, params); rc != SQLITE_OK) {
        if (rc == SQLITE_RANGE) {
            return std::unexpected(DbError::sqlite(
                rc, fmt::format("statement expects {} parameters, {} given", sqlite3_bind_parameter_count(*stmt),
                                params.size())));
        }
        return std::unexpected(last_error(rc));
    }
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    }
    // The message is copied into the error before the guard resets the statement on the way out.
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

DbResult<std::vector<Row>> Connection::fetch_all(std::string_view sql, std::span<const Value> params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StmtReset guard{*stmt};
    if (int rc = bind_all(*stmt, params); rc != SQLITE_OK) {
        if (rc == SQLITE_RANGE) {
            return std::unexpected(DbError::sqlite(
                rc, fmt::format("statement expects {} parameters, {} given", sqlite3_bind_parameter_count(*stmt),
                                params.size())));
        }
        return std::unexpected(last_error(rc));
    }
    int ncol = sqlite3_column_count(*stmt);
    // One vector of names is built per query and shared by its rows: 1000 rows hold 1000 pointers
    // to it, not 1000 copies of the column names.
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
        const char* n = sqlite3_column_name(*stmt, i);
        names->emplace_back(n ? n : "");
    }
    std::shared_ptr<const std::vector<std::string>> shared_names = std::move(names);
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(ncol));
        for (int i = 0; i < ncol; ++i) values.push_back(column_value(*stmt, i));
        rows.emplace_back(shared_names, std::move(values));
    }
    // An error part way through discards the rows read so far, so a caller never mistakes a
    // partial result for a whole one. A query without matches gives an empty vector, not an error.
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    return rows;
}

// The same SQL text gives the same underlying statement, so two live Statements for one text would
// overwrite each other's bindings. Finish or drop one before asking again, and keep the connection
// alive longer than the Statement.
DbResult<Statement> Connection::statement(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return Statement(this, *stmt);
}

// ---- Statement ----

Statement::~Statement() {
    // stmt_ is null once the object has been moved from; the new owner then does the reset.
    if (stmt_) reset();
}

void Statement::reset() {
    // The bindings are left as they are: run() steps only once every parameter was
    // bound anew, and clearing a few hundred of them per statement was a measurable
    // part of the log writer's time.
    sqlite3_reset(stmt_);
    // Back to the first parameter with no error recorded, so the same Statement can be bound and
    // run again.
    next_ = 1;
    rc_ = SQLITE_OK;
}

// The position advances even when a bind fails, so later values keep their places, and rc_ keeps
// the first failure for run to report. That is what lets calls be chained without a check on each.
// A view with a null data pointer is bound as NULL, not as an empty text.
Statement& Statement::text(std::string_view v) {
    const int rc = sqlite3_bind_text64(stmt_, next_++, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
}

// The view points into v's own string, so the optional itself has to stay alive until run returns.
Statement& Statement::opt_text(const std::optional<std::string>& v) { return v ? text(std::string_view(*v)) : null(); }

Statement& Statement::integer(std::int64_t v) {
    const int rc = sqlite3_bind_int64(stmt_, next_++, v);
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
}

Statement& Statement::integer(std::uint64_t v) { return integer(std::get<std::int64_t>(int_value(v))); }

Statement& Statement::null() {
    const int rc = sqlite3_bind_null(stmt_, next_++);
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
}

// The guard is declared first so that it runs last: the result or the error message is complete
// before the reset, and every way out leaves the statement ready for reuse.
DbResult<std::uint64_t> Statement::run() {
    struct Reset {
        Statement* s;
        ~Reset() { s->reset(); }
    } guard{this};
    const int expected = sqlite3_bind_parameter_count(stmt_);
    // next_ - 1 is the number of values given. With three parameters and two bound, next_ is 3 and
    // 2 != 3 stops the run; otherwise the third would silently keep its value from the previous
    // run, as reset leaves bindings in place. One value too many has already failed in its bind
    // call with the same code.
    if (rc_ == SQLITE_OK && next_ - 1 != expected) rc_ = SQLITE_RANGE;
    if (rc_ == SQLITE_RANGE) {
        return std::unexpected(DbError::sqlite(
            rc_, fmt::format("statement expects {} parameters, {} given", expected, next_ - 1)));
    }
    if (rc_ != SQLITE_OK) return std::unexpected(conn_->last_error(rc_));
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(conn_->last_error(rc));
    return static_cast<std::uint64_t>(sqlite3_changes64(conn_->db_));
}

// SQLite turns autocommit off from BEGIN until the COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// A new limit of -1 changes nothing and just returns the current one.
int Connection::max_variables() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

// If the WAL holds 1000 frames and a reader's snapshot allows only 600 to be copied, this returns
// 1000 with `complete` false and 600 in `copied_out`.
int Connection::checkpoint_passive(bool* complete, int* copied_out) {
    int frames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (complete) *complete = rc == SQLITE_OK && copied == frames;
    if (copied_out) *copied_out = copied;
    return rc == SQLITE_OK ? frames : -1;
}

DbResult<void> Connection::checkpoint_truncate() {
    int frames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

// Checks the size without a lock, takes the write lock without waiting, then cuts at a frame
// boundary if the frame there is left over from an earlier round of the log. A missing WAL counts
// as size 0.
std::int64_t Connection::trim_wal(const std::string& path, std::int64_t bound, std::int64_t step) {
    const std::string wal = path + "-wal";
    struct stat st {};
    if (::stat(wal.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (st.st_size <= bound) return st.st_size;
    // BEGIN would fail inside an open transaction, and the ROLLBACK below must never end one that
    // belongs to the caller.
    if (in_transaction()) return -1;
    // With a timeout of 0 a busy lock is reported at once. The configured timeout is restored
    // straight after, whether or not the lock was obtained, so later statements wait as usual.
    sqlite3_busy_timeout(db_, 0);
    const bool began = exec_script("BEGIN IMMEDIATE").has_value();
    sqlite3_busy_timeout(db_, static_cast<int>(opts_.busy_timeout.count()));
    if (!began) return st.st_size;
    // Stays -1 if the file cannot be opened or measured, or its 32-byte header cannot be read in
    // full. The size is read again below because the first reading was made before the lock was
    // held.
    std::int64_t left = -1;
    // Only the -wal is opened here: closing a descriptor of the -shm or of the database
    // would drop this process's locks on it, which SQLite's connections rely on.
    const int fd = ::open(wal.c_str(), O_RDWR | O_CLOEXEC);
    std::array<unsigned char, 32> head{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && ::pread(fd, head.data(), head.size(), 0) == 32) {
        // The log's header: page size at 8, its salts at 16 (big-endian). The frames of
        // the log as it is now come first and carry those salts; the first frame that
        // does not is left over from before it started over, and so is all after it.
        const std::int64_t page = (std::int64_t{head[8]} << 24) | (head[9] << 16) | (head[10] << 8) | head[11];
        // Each frame is a 24-byte header followed by one page, so 4096-byte pages make frames of
        // 4120 bytes.
        const std::int64_t frame = 24 + (page == 1 ? 65536 : page);
        const std::int64_t size = st.st_size;
        const std::int64_t want = std::max(bound, size - step);
        // Rounds up to a whole number of frames after the 32-byte header. For a bound of 1000000,
        // a step of 500000, a size of 1236032 and 4120-byte frames, want is 1000000, which takes
        // 243 frames, so the cut falls at 32 + 243 * 4120 = 1001192.
        const std::int64_t cut = want <= 32 ? 32 : 32 + (want - 32 + frame - 1) / frame * frame;
        left = size;
        std::array<unsigned char, 24> fh{};
        if (page >= 512 && cut < size) {
            const bool whole = cut + 24 <= size && ::pread(fd, fh.data(), fh.size(), cut) == 24;
            // Bytes 8 to 15 of a frame header hold its salts. If they match the log's, this frame
            // is in use and perhaps so are later ones, so nothing is cut and the full size is
            // returned.
            const bool current = whole && std::memcmp(fh.data() + 8, head.data() + 16, 8) == 0;
            if (!current) left = ::ftruncate(fd, cut) == 0 ? cut : -1;
        }
    }
    if (fd >= 0) ::close(fd);
    // Nothing was written in the transaction; the rollback only gives back the write lock, which
    // has to be held until the cut is done.
    if (!exec_script("ROLLBACK")) left = -1;
    return left;
}

// Meant to be called while another thread is busy on this connection, whose call then fails with
// an interrupt error. The connection must not be destroyed during this call.
void Connection::interrupt() { sqlite3_interrupt(db_); }

void Connection::skip_checkpoint_on_close() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

// Uses the statement cache, so repeated pings normally reuse one compiled statement; the row
// itself is ignored.
bool Connection::ping() {
    auto r = fetch_all("SELECT 1");
    return r.has_value();
}

}  // namespace pelorin::db
