#pragma once
// Connection pool over SQLite connections, and the asynchronous statement calls
// every subsystem uses. The blocking work of each call runs on the runtime's
// blocking pool, never on an I/O thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"
#include "runtime/task.hpp"

namespace pelorin::db {

template <class T = void>
using Task = runtime::Task<T>;

struct PoolOptions {
    std::size_t max_connections = 10;
    std::size_t min_connections = 2;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    std::chrono::milliseconds busy_timeout{5'000};
    bool test_before_acquire = true;
    // How often the pool checks that its path still names the file it opened (0: never).
    std::chrono::milliseconds file_check_period{60'000};
};

class PoolImpl;

// A connection lent by the pool; it goes back when this is destroyed.
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    // Closes the connection instead of giving it back (after it misbehaved).
    void discard();

private:
    void give_back();
    std::shared_ptr<PoolImpl> pool_;
    std::unique_ptr<Connection> conn_;
};

// Shared handle: copies use the same pool.
class Pool {
public:
    Pool() = default;

    // Opens the pool eagerly: the minimum connections are opened and one is
    // taken and given back, so a database that cannot be opened fails here. Blocks.
    static DbResult<Pool> open_blocking(std::string path, PoolOptions options = {});
    static Task<DbResult<Pool>> open(std::string path, PoolOptions options = {});

    // Blocking forms, for code that already runs on the blocking pool.
    DbResult<PooledConnection> acquire_blocking() const;
    void close_blocking() const;

    // Closes the pool: later acquires fail with the closed error; waits until every
    // lent connection has come back and been closed.
    Task<void> close() const;

    bool is_closed() const;
    // Whether the path still names the file the pool opened. Once it does not, the pool
    // has said so (one error line) and lends no connection again: nothing more is written.
    bool file_in_place() const;
    // Asks the checkpointer for a pass now, when the WAL holds `frames` pages or more
    // and no pass is under way, and waits at most `limit` for it. Once that pass copied
    // every frame, the next write transaction starts the WAL over: its one flush is of a
    // file the pass has just flushed, instead of a checkpoint in that writer's commit.
    // Blocks. Returns whether the WAL was found that long and the pass completed it.
    bool settle_wal(int frames, std::chrono::milliseconds limit) const;
    // Between a writer's transactions, on its connection (in none): once the WAL has
    // started over after growing past its bound, cuts the file back a step toward it,
    // never into frames in use and never waiting for a lock. At most one step a 50 ms.
    void cut_wal(Connection& conn) const;
    std::size_t size() const;  // open connections, lent or idle
    std::size_t idle() const;
    const std::string& path() const;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    explicit Pool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<PoolImpl> impl_;
};

// Runs one statement on a pooled connection; returns the rows it changed.
Task<DbResult<std::uint64_t>> execute(const Pool& pool, std::string sql, std::vector<Value> params = {});
// Runs one statement and returns all its rows.
Task<DbResult<std::vector<Row>>> fetch_all(const Pool& pool, std::string sql, std::vector<Value> params = {});
// Runs `work` with one pooled connection on the blocking pool (for several
// statements that belong together, such as a transaction).
Task<DbResult<void>> with_connection(const Pool& pool, std::function<DbResult<void>(Connection&)> work);

}  // namespace pelorin::db
