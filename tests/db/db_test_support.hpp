/*
 * Gives database tests a fixture whose log output can be searched, whose coroutines run to
 * completion on its own runtime, and whose database lives in a temp folder. A test opens a pool on
 * a fresh file, wires a log channel to it, and hands the receiving end to the log writer. A raw
 * SQLite connection reaches the same file by path, so rows can be checked or locks held without
 * borrowing from the pool. The default spdlog logger is process-wide state, swapped before a test
 * and put back after it.
 */
#pragma once
// Shared pieces of the database tests: a runtime, a temp folder, captured log
// lines and a raw second connection for holding locks.
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/writer.hpp"
#include "harness/files.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::db::testing {

// Collects "level|message" lines of every log event.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lk(this->mutex_);
        return lines_;
    }
    // Counts matching lines, not occurrences: a line holding the needle twice adds one. The search
    // runs on a copy, so logging threads wait only while that copy is made.
    std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lk(this->mutex_);
        lines_.clear();
    }

protected:
    // base_sink calls this with mutex_ already held; locking it again here would deadlock. A
    // warning with payload "x" is stored as "warning|x".
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         "|" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// A plain connection outside the pool, for setting up rows and holding locks.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(m + " in " + sql);
        }
    }
    // Gives -1 when the step yields no row, while an SQL NULL reads as 0.
    std::int64_t scalar_int(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        std::int64_t v = -1;
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    // Both a missing row and an SQL NULL give nullopt; an empty text gives an empty string.
    std::optional<std::string> scalar_text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        std::optional<std::string> v;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The column's text pointer dies with the statement, so it is copied into v first.
        sqlite3_finalize(st);
        return v;
    }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("db-test", sink_);
        // Debug events and above reach the sink; trace events are dropped.
        logger->set_level(spdlog::level::debug);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    template <class T>
    T run(runtime::Task<T> t) {
        return rt_.block_on(std::move(t));
    }

    std::string db_path() const { return (dir_ / "data.db").string(); }

    // A pool on a fresh database with every table, without the writer.
    Pool open_pool(PoolOptions opts = {}) {
        // init_db creates the tables, then its handle is closed so that the pool returned is one
        // opened with the caller's opts.
        auto db = run(init_db(dir_.path(), dir_ / ".env"));
        EXPECT_TRUE(db.has_value());
        run(close_db(*db));
        auto pool = run(Pool::open(db_path(), opts));
        EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().text());
        return *pool;
    }

    // A database handle on `pool` with a fresh log channel and writer control, and the
    // channel's receiving end for start_log_writer.
    struct WiredLog {
        Database db;
        runtime::Receiver<LogRecord> rx;
    };
    WiredLog wire_log(const Pool& pool, WriterOptions opts = {}) {
        auto [tx, rx] = runtime::make_channel<LogRecord>(LOG_CHANNEL_CAPACITY);
        return {Database{pool, std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0),
                         make_writer_control(opts)},
                std::move(rx)};
    }

    test::TempDir dir_{"pelorin-db"};
    // Declared after dir_, so it is destroyed first and its threads are gone before the folder
    // object is.
    runtime::Runtime rt_{2};
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace pelorin::db::testing
