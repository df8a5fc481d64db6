#pragma once
// The server's SQLite database: the handle made once at start-up, the log
// records every subsystem queues without waiting, and the queueing calls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::db {

using SysTime = std::chrono::system_clock::time_point;

// ---- log records, in the writer's kind order ----

struct SystemLog {
    std::string level;
    std::string message;
    SysTime timestamp;
};

struct StreamLog {
    std::string stream_name;
    std::string level;
    std::string message;
    SysTime timestamp;
};

struct SessionLog {
    viewer::ViewerSession session;
};

struct ClientRequest {
    std::string ip;
    std::string stream_name;
    std::optional<std::string> user_agent;
    std::optional<std::string> token;
    SysTime timestamp;
};

struct ClientResponse {
    std::string session_id;
    std::string stream_name;
    SysTime timestamp;
    std::uint32_t allowed_sessions = 0;
    std::uint16_t response_code = 0;
};

using LogRecord = std::variant<SystemLog, StreamLog, SessionLog, ClientRequest, ClientResponse>;

inline constexpr std::size_t LOG_CHANNEL_CAPACITY = 10'000;

// Shutdown hand-shake with the log writer (defined with the writer).
struct WriterControl;

// The one handle every database user works through. Copies share everything.
struct Database {
    Pool pool;
    // try_send is safe from any thread; mutable so a shared const handle can send.
    mutable runtime::Sender<LogRecord> log_tx;
    std::shared_ptr<std::atomic<std::uint64_t>> pending;
    // Lets close_db have the writer drain the queue before the pool closes.
    std::shared_ptr<WriterControl> writer;
};

// Opens `data_dir`/data.db (creating directory and file), writes `env_file` when
// there is none, opens the pool, creates the tables and starts the log writer.
Task<DbResult<Database>> init_db(std::filesystem::path data_dir,
                                 std::filesystem::path env_file = ".env");

// The database file's path for `data_dir` (data.db inside it; "data" when the folder's
// name is not UTF-8), as init_db opens it.
std::string database_path(const std::filesystem::path& data_dir);

// True when the error says that the file is not a database or is damaged, as opposed
// to one that cannot be opened at all (permissions, a folder in its place).
bool is_damaged_database(const DbError& e);

// Moves a damaged database file aside, with its -wal and -shm, under a name that says
// so: "data.db.corrupt-20261227T201500Z" (and "...-wal", "...-shm", so that SQLite
// still opens the kept file with them). Returns the kept file's path. Blocks.
DbResult<std::string> set_aside_damaged_database(const std::string& db_path);

// Lets the writer flush what is queued (the writer's shutdown_drain, about one
// second, unless `drain` says otherwise), then closes the pool; later database
// calls fail with the pool's closed error. Returns how many accepted log records
// were not written.
Task<std::uint64_t> close_db(const Database& db, std::optional<std::chrono::milliseconds> drain = std::nullopt);

// Accepted log records not written (yet): what the channel and the writer hold. After
// close_db it is the final count of those lost.
std::uint64_t unwritten_log_records(const Database& db);

// ---- queueing calls: none of them waits ----

Task<void> log_system(const Database& db, std::string level, std::string message);
void log_stream(const Database& db, std::string stream_name, std::string level, std::string message);
Task<DbResult<void>> log_session(const Database& db, const viewer::ViewerSession& session);
Task<DbResult<void>> log_client_request(const Database& db, std::string ip, std::string stream_name,
                                        std::optional<std::string> user_agent, std::optional<std::string> token);
Task<DbResult<void>> log_client_response(const Database& db, std::string session_id, std::string stream_name,
                                         std::uint16_t response_code, std::uint32_t allowed_sessions);

// Plain-call forms of the above (the asynchronous ones only wrap these).
void try_log_system(const Database& db, std::string level, std::string message);
DbResult<void> try_log_record(const Database& db, LogRecord record);

}  // namespace pelorin::db
