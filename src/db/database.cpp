/*
 * Opens the database at startup, takes log records in while the program runs, and shuts everything
 * down in order. Startup prepares the directory and an owner-only file, opens the pool, creates
 * the tables and only then starts the log writer. The logging functions do not touch the database
 * themselves: they put a record in a bounded channel, count it in a shared counter and wake the
 * writer when enough are waiting. Shutdown closes the channel, gives the writer a limited time,
 * closes the pool and reports how many records were not written.
 */
#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include "db/schema.hpp"
#include "db/writer.hpp"
#include "runtime/blocking.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::db {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Creates an empty database file readable by the owner only; an existing one is kept.
DbResult<void> create_db_file(const std::string& path) {
    // O_EXCL makes the creation fail if the name is taken, so a file that turns up after the
    // caller's check is neither opened nor changed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST) return {};  // appeared meanwhile: keep it
        return std::unexpected(DbError::io(errno_text(err), err));
    }
    ::close(fd);
    return {};
}

// Writes `.env` only when nothing is there; never through a symbolic link.
enum class EnvOutcome { created, exists, failed };
struct EnvResult {
    EnvOutcome outcome;
    std::string error;
};

EnvResult write_env_file(const std::string& env_path, const std::string& content) {
    // With O_CREAT and O_EXCL a symbolic link counts as an existing name even if its target is
    // missing, and gives EEXIST.
    int fd = ::open(env_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST) return {EnvOutcome::exists, {}};
        return {EnvOutcome::failed, errno_text(err)};
    }
    std::size_t done = 0;
    // One write may take only part of the text, so the loop goes on from the bytes already done.
    // An interrupted call is simply repeated.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno. The partial file is
            // removed, or the next start would find it and leave it as it is.
            int err = errno;
            ::close(fd);
            ::unlink(env_path.c_str());
            return {EnvOutcome::failed, errno_text(err)};
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return {EnvOutcome::failed, errno_text(errno)};
    return {EnvOutcome::created, {}};
}

// These two give already finished work the form of a task, for functions that act at the call but
// are awaited by their callers.
Task<void> ready() { co_return; }
Task<DbResult<void>> ready_result(DbResult<void> r) { co_return r; }

}  // namespace

// Must give the same path as init_db(), including the fallback to "data" for a name that is not
// valid UTF-8; a change to one needs the same change in the other.
std::string database_path(const std::filesystem::path& data_dir) {
    std::string dir = data_dir.string();
    if (!runtime::is_valid_utf8(dir)) dir = "data";
    return (std::filesystem::path(dir) / "data.db").string();
}

bool is_damaged_database(const DbError& e) {
    // SQLite keeps the primary code in the low eight bits and adds detail above them. An extended
    // code of 267 is 11 + 256, so the mask gives 11, SQLITE_CORRUPT.
    const int primary = e.code & 0xff;
    return e.kind == DbError::Kind::sqlite && (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

DbResult<std::string> set_aside_damaged_database(const std::string& db_path) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string kept;
    // The stamp has a resolution of one second, so a second file set aside within that second gets
    // "-2" after it, the next "-3".
    for (int n = 1;; ++n) {
        kept = db_path + ".corrupt-" + std::string(stamp) + (n == 1 ? "" : fmt::format("-{}", n));
        struct stat st {};
        // rename silently replaces an existing target, so the name must be free first. lstat also
        // sees a link whose target is missing. The two companion names are checked as well, since
        // they are renamed to match.
        bool taken = ::lstat(kept.c_str(), &st) == 0;
        for (const char* suffix : {"-wal", "-shm"}) taken = taken || ::lstat((kept + suffix).c_str(), &st) == 0;
        if (!taken) break;
    }
    if (::rename(db_path.c_str(), kept.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(DbError::io(fmt::format("cannot rename {} to {}: {}", db_path, kept, errno_text(err)), err));
    }
    // The companions go with it: left behind, the new file would take up the old WAL.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = db_path + suffix;
        // A missing companion is normal and skipped. For other errors the call fails, with the
        // main file already under its new name.
        if (::rename(from.c_str(), (kept + suffix).c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            return std::unexpected(DbError::io(fmt::format("cannot rename {} to {}{}: {}", from, kept, suffix,
                                                           errno_text(err)), err));
        }
    }
    return kept;
}

Task<DbResult<Database>> init_db(std::filesystem::path data_dir, std::filesystem::path env_file) {
    // 1. data directory
    std::string dir = data_dir.string();
    if (!runtime::is_valid_utf8(dir)) dir = "data";
    // Runs on the blocking pool with its own copy of the path. It is named before the co_await,
    // following the rule given in db/blocking_job.hpp.
    auto mkdir_job = [dir]() -> std::error_code {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // Makes sure that the path really is a directory and not something else of that name.
        if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        return ec;
    };
    auto mk = co_await runtime::spawn_blocking(std::move(mkdir_job));
    if (mk) {
        spdlog::error("Failed to create database directory '{}': {}", dir, mk.message());
        co_return std::unexpected(DbError::io(mk.message(), mk.value()));
    }
    spdlog::debug("Database directory '{}' created or already exists", dir);

    // 2. database file path
    const std::string db_path = (std::filesystem::path(dir) / "data.db").string();
    spdlog::debug("Database file path: {}", db_path);

    // 3. database file, owner-only: it holds viewer tokens and addresses
    std::error_code ec;
    auto st = std::filesystem::symlink_status(db_path, ec);
    // Creating the file here, before the pool opens it, fixes its mode at 0600. SQLite gives the
    // -wal and -shm files the permissions of the main file, so they follow it.
    if (!std::filesystem::exists(st)) {
        spdlog::debug("Database file does not exist, attempting to create it");
        auto create_job = [db_path] { return create_db_file(db_path); };
        auto made = co_await runtime::spawn_blocking(std::move(create_job));
        if (!made) {
            spdlog::error("Failed to create database file '{}': {}", db_path, made.error().message);
            co_return std::unexpected(made.error());
        }
        spdlog::debug("Database file '{}' created successfully", db_path);
    }

    // 4. .env: informational only, so a failure is a warning
    const std::string env_path = env_file.string();
    const std::string env_content = "DATABASE_URL=sqlite:" + db_path + "\n";
    auto lookup_job = [env_path]() {
        std::error_code e;
        return std::filesystem::exists(std::filesystem::symlink_status(env_path, e));
    };
    auto env = co_await runtime::spawn_blocking(std::move(lookup_job));
    if (env) {
        spdlog::debug(".env file already exists, skipping creation");
    } else {
        spdlog::debug(".env file does not exist, creating it with DATABASE_URL");
        auto write_job = [env_path, env_content] { return write_env_file(env_path, env_content); };
        auto w = co_await runtime::spawn_blocking(std::move(write_job));
        switch (w.outcome) {
        case EnvOutcome::created:
            spdlog::debug(".env file created with DATABASE_URL=sqlite:{}", db_path);
            break;
        // Another process may have written the file since the lookup; the exclusive open notices
        // this and leaves that file alone.
        case EnvOutcome::exists:
            spdlog::debug(".env file already exists, skipping creation");
            break;
        case EnvOutcome::failed:
            spdlog::warn("Could not write .env file '{}': {}", env_path, w.error);
            break;
        }
    }

    // 5. pool
    auto pool = co_await Pool::open(db_path);
    if (!pool) co_return std::unexpected(pool.error());

    // 6. pragmas, tables and indexes
    const auto statements = init_statements();
    // Statements run one by one in list order, and the first failure ends startup. The pool is
    // already open by then, so it is closed before the error is returned.
    for (const char* sql : statements) {
        auto r = co_await execute(*pool, sql);
        if (!r) {
            co_await pool->close();
            co_return std::unexpected(r.error());
        }
    }

    // 7. log channel and writer
    auto channel = runtime::make_channel<LogRecord>(LOG_CHANNEL_CAPACITY);
    // The pending counter is held by shared pointer, so copies of this handle count together. The
    // writer starts last, when the tables it writes to exist.
    Database db{*pool, std::move(channel.first), std::make_shared<std::atomic<std::uint64_t>>(0),
                make_writer_control()};
    auto ex = co_await boost::asio::this_coro::executor;
    start_log_writer(ex, std::move(channel.second), db);

    spdlog::debug("All database tables (including cluster tables) created successfully");
    co_return db;
}

Task<std::uint64_t> close_db(const Database& db, std::optional<std::chrono::milliseconds> drain) {
    // Handles copied before the first suspension: the frame needs nothing of the caller's.
    const std::shared_ptr<WriterControl> writer = db.writer;
    const Pool pool = db.pool;
    const std::optional<std::chrono::milliseconds> wait = drain;
    if (writer) {
        // A limit passed by the caller wins over the writer's configured one.
        const auto bound = wait.value_or(writer->opts.shutdown_drain);
        // Closing the receiving end refuses new records; the writer takes the rest and ends.
        if (writer->rx) writer->rx->close();
        (void)writer->wake_tx.try_send(0);
        if (writer->handle) {
            auto joined = co_await writer->handle->join_for(std::chrono::duration_cast<runtime::Duration>(bound));
            if (!joined) {
                spdlog::warn("Log writer did not finish within {} ms; closing the database anyway", bound.count());
                // The write job ends after the transaction it is in; the pool's close
                // waits for its connection, so the count below is final.
                writer->stop.store(true);
                writer->handle->abort();
            }
        }
    }
    // Must come after the wait, since the writer needs the pool to store what is left, and before
    // the count, which could still change until then.
    co_await pool.close();
    const std::uint64_t unwritten = writer ? unwritten_log_records(*writer) : 0;
    if (writer)
        spdlog::debug("SQLite pool closed successfully; {} log records left in the channel, {} held by the writer",
                      writer->rx ? writer->rx->size() : 0, writer->held.load());
    else
        spdlog::debug("SQLite pool closed successfully");
    co_return unwritten;
}

std::uint64_t unwritten_log_records(const Database& db) { return db.writer ? unwritten_log_records(*db.writer) : 0; }

// ---- queueing ----

namespace {

const char* send_error_text(runtime::SendError e) {
    return e == runtime::SendError::full ? "no available capacity" : "channel closed";
}

}  // namespace

DbResult<void> try_log_record(const Database& db, LogRecord record) {
    // The counter runs ahead of the channel, so the sender whose record leaves a
    // transaction's worth waiting sees it.
    const auto waiting = db.pending->fetch_add(1, std::memory_order_relaxed) + 1;
    auto r = db.log_tx.try_send(std::move(record));
    if (!r) {
        // A refused record never reached the channel, so its count is taken back; otherwise the
        // counter would stay too high for good.
        db.pending->fetch_sub(1, std::memory_order_relaxed);
        return std::unexpected(DbError::io(send_error_text(r.error())));
    }
    if (db.writer && waiting >= db.writer->opts.flush_at) wake_log_writer(*db.writer);
    return {};
}

void try_log_system(const Database& db, std::string level, std::string message) {
    auto r = try_log_record(db, SystemLog{std::move(level), std::move(message), std::chrono::system_clock::now()});
    // The record is dropped when the channel refuses it. The failure goes to the process log only,
    // since a system record about it would need the same channel.
    if (!r) spdlog::error("Log channel full or closed: {}", r.error().message);
}

Task<void> log_system(const Database& db, std::string level, std::string message) {
    // Queued at the call, so records keep the caller's order even if awaited later.
    try_log_system(db, std::move(level), std::move(message));
    return ready();
}

void log_stream(const Database& db, std::string stream_name, std::string level, std::string message) {
    auto r = try_log_record(db, StreamLog{std::move(stream_name), std::move(level), std::move(message),
                                          std::chrono::system_clock::now()});
    if (!r) spdlog::error("Log channel full or closed: {}", r.error().message);
}

Task<DbResult<void>> log_session(const Database& db, const viewer::ViewerSession& session) {
    // The record is queued during the call itself, with a copy of the session. Awaiting the task
    // only delivers the result, so a caller that ignores it misses a refusal.
    return ready_result(try_log_record(db, SessionLog{session}));
}

Task<DbResult<void>> log_client_request(const Database& db, std::string ip, std::string stream_name,
                                        std::optional<std::string> user_agent, std::optional<std::string> token) {
    return ready_result(try_log_record(db, ClientRequest{std::move(ip), std::move(stream_name), std::move(user_agent),
                                                         std::move(token), std::chrono::system_clock::now()}));
}

Task<DbResult<void>> log_client_response(const Database& db, std::string session_id, std::string stream_name,
                                         std::uint16_t response_code, std::uint32_t allowed_sessions) {
    // The record is filled by position, and allowed_sessions comes before response_code here, the
    // reverse of the parameter order.
    return ready_result(try_log_record(db, ClientResponse{std::move(session_id), std::move(stream_name),
                                                          std::chrono::system_clock::now(), allowed_sessions,
                                                          response_code}));
}

}  // namespace pelorin::db
