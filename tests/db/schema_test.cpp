#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/schema.hpp"
#include "db/writer.hpp"

#include "db_test_support.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::db::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(DbTest, FirstStartCreatesDirectoryFileEnvAndTables) {
    const auto data = dir_ / "var/lib/data";
    const auto env = dir_ / ".env";
    auto db = run(init_db(data, env));
    ASSERT_TRUE(db.has_value()) << db.error().text();

    const auto file = data / "data.db";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << "the database holds viewer tokens";
    EXPECT_EQ(test::read_file(env), "DATABASE_URL=sqlite:" + file.string() + "\n");
    EXPECT_EQ(sink_->count("debug|.env file created with DATABASE_URL=sqlite:" + file.string()), 1u);
    EXPECT_EQ(sink_->count("debug|All database tables (including cluster tables) created successfully"), 1u);

    test::SqliteReader reader(file);
    auto tables = reader.tables();
    for (const char* t : {"system_logs", "stream_logs", "session_logs", "client_requests", "client_responses",
                          "system_stats", "cluster_nodes", "stream_assignments", "cluster_stats", "cluster_logs"}) {
        EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
    }
    // The stored definitions are exactly the statements that made them.
    for (const char* create : table_statements()) {
        std::string sql = create;
        sql.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE ");
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND sql = ?1", {sql}),
                  "1")
            << sql;
    }
    EXPECT_EQ(reader.columns("session_logs").size(), 14u);
    EXPECT_EQ(reader.scalar("PRAGMA journal_mode"), "wal");

    // Every pooled connection has synchronous NORMAL and the 5 s busy wait.
    auto rows = run(fetch_all(db->pool, "PRAGMA synchronous"));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*(*rows)[0].i64("synchronous"), 1);
    rows = run(fetch_all(db->pool, "PRAGMA busy_timeout"));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0].values()[0]), 5000);
    rows = run(fetch_all(db->pool, "PRAGMA auto_vacuum"));
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0].values()[0]), 0);
    EXPECT_GE(db->pool.size(), 2u);
    run(close_db(*db));
}

TEST_F(DbTest, SecondStartChangesNothingAndKeepsForeignEnv) {
    const auto env = dir_.write(".env", "DATABASE_URL=sqlite:/somewhere/else.db\n");
    auto db = run(init_db(dir_ / "data", env));
    ASSERT_TRUE(db.has_value());
    run(log_system(*db, "INFO", "first run"));
    run(close_db(*db));
    EXPECT_EQ(test::read_file(env), "DATABASE_URL=sqlite:/somewhere/else.db\n");
    EXPECT_EQ(sink_->count("debug|.env file already exists, skipping creation"), 1u);

    auto again = run(init_db(dir_ / "data", env));
    ASSERT_TRUE(again.has_value());
    run(close_db(*again));
    test::SqliteReader reader(dir_ / "data/data.db");
    EXPECT_EQ(reader.count("system_logs"), 1);
    EXPECT_EQ(test::read_file(env), "DATABASE_URL=sqlite:/somewhere/else.db\n");
}

TEST_F(DbTest, EnvFileNeverFollowsALinkAndItsFailureIsOnlyAWarning) {
    // A dangling link: writing through it would create the target.
    const auto target = dir_ / "target-of-link";
    fs::create_symlink(target, dir_ / ".env");
    auto db = run(init_db(dir_ / "data", dir_ / ".env"));
    ASSERT_TRUE(db.has_value());
    run(close_db(*db));
    EXPECT_FALSE(fs::exists(target));

    // A folder that does not exist: .env cannot be written, start-up goes on.
    auto db2 = run(init_db(dir_ / "data2", dir_ / "missing/dir/.env"));
    ASSERT_TRUE(db2.has_value());
    run(close_db(*db2));
    EXPECT_EQ(sink_->count("warning|Could not write .env file"), 1u);
}

TEST_F(DbTest, StartFailures) {
    // A plain file where the data directory should be.
    dir_.write("notadir", "x");
    auto r = run(init_db(dir_ / "notadir", dir_ / ".env"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DbError::Kind::io);
    EXPECT_EQ(sink_->count("error|Failed to create database directory '" + (dir_ / "notadir").string() + "'"), 1u);

    // A data.db that is not a database.
    dir_.write("bad/data.db", std::string(4096, 'z'));
    auto r2 = run(init_db(dir_ / "bad", dir_ / ".env"));
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind, DbError::Kind::sqlite);
    EXPECT_EQ(test::read_file(dir_ / "bad/data.db"), std::string(4096, 'z'));
}

TEST_F(DbTest, OldAssignmentTableKeepsItsShape) {
    dir_.mkdir("data");
    {
        RawDb raw((dir_ / "data/data.db").string());
        raw.exec("CREATE TABLE stream_assignments (stream_name TEXT PRIMARY KEY, assigned_nodes TEXT NOT NULL, "
                 "primary_node TEXT NOT NULL, assignment_mode TEXT NOT NULL, created_at TEXT NOT NULL, "
                 "updated_at TEXT NOT NULL)");
    }
    auto db = run(init_db(dir_ / "data", dir_ / ".env"));
    ASSERT_TRUE(db.has_value());
    run(close_db(*db));
    test::SqliteReader reader(dir_ / "data/data.db");
    auto cols = reader.columns("stream_assignments");
    EXPECT_EQ(std::find(cols.begin(), cols.end(), "home_node"), cols.end());
}

TEST_F(DbTest, AfterCloseEveryCallFails) {
    auto db = run(init_db(dir_ / "data", dir_ / ".env"));
    ASSERT_TRUE(db.has_value());
    run(close_db(*db));
    EXPECT_EQ(sink_->count("debug|SQLite pool closed successfully"), 1u);
    auto r = run(execute(db->pool, "SELECT 1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DbError::Kind::pool_closed);
    // The writer is gone, so the channel refuses records.
    auto sent = run(log_client_request(*db, "1.2.3.4", "ch", std::nullopt, std::nullopt));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, "channel closed");
    EXPECT_EQ(db->pending->load(), 0u);
}

TEST_F(DbTest, PoolLendsAtMostItsMaximumAndTimesOut) {
    auto pool = open_pool({.max_connections = 3, .acquire_timeout = std::chrono::milliseconds(100)});
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) {
        auto c = pool.acquire_blocking();
        ASSERT_TRUE(c.has_value());
        held.push_back(std::move(*c));
    }
    auto fourth = pool.acquire_blocking();
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error().kind, DbError::Kind::pool_timeout);
    EXPECT_FALSE(is_database_busy(fourth.error()));
    // A connection given back inside a transaction is rolled back, not lent half-done.
    ASSERT_TRUE(held[0]->execute("BEGIN").has_value());
    ASSERT_TRUE(held[0]->execute("INSERT INTO system_logs (timestamp, message, level) VALUES ('t', 'm', 'l')"));
    held.clear();
    auto c = pool.acquire_blocking();
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE((*c)->in_transaction());
    auto n = (*c)->fetch_all("SELECT count(*) AS n FROM system_logs");
    EXPECT_EQ(*(*n)[0].i64("n"), 0);
}

// A writer that commits without a pause never leaves the WAL a moment in which every
// frame is in the database file, which the WAL needs to start over. Settling between two
// transactions gives it one: after every settle that completed, the next transaction
// starts the WAL from its beginning while the writes go on.
TEST_F(DbTest, SettlingBetweenTransactionsStartsTheWalOverUnderSteadyWrites) {
    using namespace std::chrono_literals;
    auto pool = open_pool();
    auto conn = pool.acquire_blocking();
    ASSERT_TRUE(conn.has_value());
    const std::vector<Value> row{Value(std::string(3000, 'x'))};
    int written = 0;
    auto write = [&] {
        ASSERT_TRUE((*conn)->execute("BEGIN").has_value());
        for (int i = 0; i < 10; ++i, ++written)
            ASSERT_TRUE((*conn)->execute("INSERT INTO system_logs (timestamp, message, level) VALUES ('t', ?, 'INFO')",
                                         row));
        ASSERT_TRUE((*conn)->execute("COMMIT").has_value());
    };
    // The WAL's valid frames as its index header counts them (mxFrame, 16 bytes in), read
    // without a connection: a checkpoint of the test's own would change what it measures.
    auto wal_frames = [&] {
        std::ifstream shm(db_path() + "-shm", std::ios::binary);
        std::uint32_t frames = 0;
        shm.seekg(16);
        shm.read(reinterpret_cast<char*>(&frames), sizeof frames);
        return shm ? static_cast<int>(frames) : -1;
    };
    // A WAL shorter than asked for is left alone, without waiting.
    write();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.settle_wal(1'000'000, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    constexpr int kAt = 500;
    int settled = 0;
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (settled < 3 && std::chrono::steady_clock::now() < until) {
        write();
        const int frames = wal_frames();
        // The checkpointer counts the WAL at its passes, the first within a second. The
        // wait is for the pass itself, however long a loaded disk makes it: a limit
        // shorter than a pass would let the writes go on and settle never.
        if (!pool.settle_wal(kAt, 60s)) continue;
        ++settled;
        write();
        EXPECT_LT(wal_frames(), frames) << "settle " << settled << ": the WAL did not start over";
    }
    ASSERT_GE(settled, 1);
    auto n = (*conn)->fetch_all("SELECT count(*) AS n FROM system_logs");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*(*n)[0].i64("n"), written);
}

TEST_F(DbTest, DatabaseThatVanishesIsReportedNotRecreatedEmpty) {
    using namespace std::chrono_literals;
    // Short-lived connections, so connections are opened again after the file is gone,
    // by a lend and by the pool's own upkeep.
    auto pool = open_pool({.max_connections = 2, .min_connections = 1, .idle_timeout = 100ms, .max_lifetime = 100ms});
    {
        auto c = pool.acquire_blocking();
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE((*c)->execute("SELECT 1").has_value());
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path() + suffix);
    std::this_thread::sleep_for(300ms);
    auto c = pool.acquire_blocking();
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().text().find("unable to open database file"), std::string::npos) << c.error().text();
    EXPECT_FALSE(std::filesystem::exists(db_path()));
    // Said once, by whichever of the lend and the pool's upkeep came first.
    const std::string said = "error|The database file " + db_path() + " no longer exists";
    EXPECT_EQ(sink_->count(said), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(pool.acquire_blocking().has_value());
    EXPECT_FALSE(std::filesystem::exists(db_path()));
    EXPECT_EQ(sink_->count(said), 1u);
    pool.close_blocking();
}

}  // namespace
}  // namespace pelorin::db::testing
