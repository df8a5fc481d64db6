// A WAL grown behind a long reader is cut back in steps (Connection::trim_wal, and the
// pool's cut_wal between a writer's transactions). A cut must never reach frames in use:
// not while a reader holds an old snapshot, not after the copy and before a commit has
// started the WAL over, and not past what writers add between the steps. Every row
// stays readable at every step.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "db_test_support.hpp"
#include "harness/wait.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kBound = 8 * kMiB;
constexpr std::int64_t kStep = 4 * kMiB;

std::int64_t file_size(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// What a connection opened afresh reads: the row count, the largest id, and (with
// `check`) quick_check's verdict.
struct Seen {
    std::int64_t count = -1, top = -1;
    std::string verdict = "no connection";
};
Seen read_afresh(const std::string& path, const char* table, bool check = true) {
    sqlite3* db = nullptr;
    Seen out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10'000);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT count(*), coalesce(max(rowid), 0) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            out.count = sqlite3_column_int64(st, 0);
            out.top = sqlite3_column_int64(st, 1);
        }
        sqlite3_finalize(st);
        st = nullptr;
        if (!check) out.verdict = "ok";
        if (check && sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out.verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return out;
}

TEST(WalTrim, NeverCutsIntoFramesInUseAndEveryRowStaysReadable) {
    pelorin::test::TempDir dir("pelorin-wal-trim");
    const std::string path = (dir.path() / "data.db").string(), wal = path + "-wal";
    ConnectionOptions opts;
    opts.create = true;
    opts.journal_size_limit = -1;
    auto writer = Connection::open(path, opts);
    ASSERT_TRUE(writer) << writer.error().text();
    auto trimmer = Connection::open(path, opts);
    ASSERT_TRUE(trimmer) << trimmer.error().text();
    ASSERT_TRUE((*writer)->exec_script("CREATE TABLE t(x BLOB)"));
    std::int64_t rows = 0;
    const auto insert = [&](int n) {
        ASSERT_TRUE((*writer)->exec_script("BEGIN"));
        for (int i = 0; i < n; ++i) ASSERT_TRUE((*writer)->exec_script("INSERT INTO t VALUES (randomblob(4000))"));
        ASSERT_TRUE((*writer)->exec_script("COMMIT"));
        rows += n;
    };
    const auto expect_readable = [&](const char* when) {
        const Seen seen = read_afresh(path, "t");
        EXPECT_EQ(seen.count, rows) << when;
        EXPECT_EQ(seen.verdict, "ok") << when;
    };

    // A reader holds the first snapshot while 40 MiB are written: nothing can be copied.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 10; ++i) insert(1000);
    const std::int64_t grown = file_size(wal);
    ASSERT_GT(grown, 4 * kBound);
    (*trimmer)->checkpoint_passive();
    EXPECT_EQ((*trimmer)->trim_wal(path, kBound, kStep), grown) << "cut while a reader held";
    EXPECT_EQ(file_size(wal), grown);
    expect_readable("reader held");

    // Copied, but no commit has started the WAL over: its frames are still the log.
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    bool complete = false;
    (*trimmer)->checkpoint_passive(&complete);
    ASSERT_TRUE(complete);
    EXPECT_EQ((*trimmer)->trim_wal(path, kBound, kStep), grown) << "cut before the WAL started over";
    expect_readable("copied, not started over");

    // Another connection in a write transaction: nothing is cut, and the cut does not wait.
    ASSERT_TRUE((*writer)->exec_script("BEGIN IMMEDIATE"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((*trimmer)->trim_wal(path, kBound, kStep), grown) << "cut beside a write transaction";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "waited for the write lock";
    ASSERT_TRUE((*writer)->exec_script("ROLLBACK"));

    // Started over: one step a call, writers adding frames between the steps, down to
    // the bound and never under the frames written since.
    insert(200);
    std::int64_t last = grown;
    for (int step = 0; step < 20 && last > kBound; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::int64_t left = (*trimmer)->trim_wal(path, kBound, kStep);
        ASSERT_GT(left, 0);
        EXPECT_GE(left, last - kStep);
        EXPECT_LE(left, last);
        EXPECT_EQ(file_size(wal), left);
        expect_readable("after a step");
        last = left;
        insert(10);
        last = std::max(last, file_size(wal));
    }
    EXPECT_LE(last, kBound + 24 + 4096);  // a cut falls on a frame's boundary
    // Past the bound with new frames: they are kept, whatever the bound says.
    insert(3000);
    const std::int64_t in_use = file_size(wal);
    ASSERT_GT(in_use, kBound);
    EXPECT_EQ((*trimmer)->trim_wal(path, kBound, kStep), in_use);
    expect_readable("new frames past the bound");

    writer->reset();
    trimmer->reset();
    expect_readable("closed and opened again");
}

// The pool's own path: a writer cuts between its transactions while another thread
// reads afresh all along; every committed row is read at every sample, and the WAL comes
// back to its bound once it has started over.
TEST_F(DbTest, CutBetweenTransactionsWhileReadingKeepsEveryRowAndBringsTheWalBack) {
    auto pool = open_pool();
    auto conn = pool.acquire_blocking();
    ASSERT_TRUE(conn.has_value());
    const std::string wal = db_path() + "-wal";
    ASSERT_TRUE((*conn)->exec_script("CREATE TABLE t(x BLOB)"));
    std::atomic<std::int64_t> committed{0};
    const auto insert = [&](int n) {
        ASSERT_TRUE((*conn)->exec_script("BEGIN"));
        for (int i = 0; i < n; ++i) ASSERT_TRUE((*conn)->exec_script("INSERT INTO t VALUES (randomblob(4000))"));
        ASSERT_TRUE((*conn)->exec_script("COMMIT"));
        committed += n;
    };
    // A reader's snapshot keeps the WAL from starting over while it grows past 96 MiB.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
    while (file_size(wal) < 96 * kMiB) insert(200);
    const std::int64_t grown = file_size(wal);
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);

    std::atomic<bool> reading{true};
    std::atomic<int> samples{0};
    std::string fault;  // the watcher's, read once it has stopped
    std::atomic<bool> faulted{false};
    // A reader's snapshot at the moment a write would start the WAL over keeps it from
    // doing so: the watcher reads while the cuts and the checkpointer's passes go on,
    // and stands aside during the inserts.
    std::atomic<bool> may_read{false}, in_read{false};
    const auto stand_aside = [&] {
        may_read = false;
        while (in_read) std::this_thread::sleep_for(1ms);
    };
    std::thread watcher([&] {
        while (reading) {
            in_read = true;
            if (!may_read) {
                in_read = false;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Read before the count it is compared with: a commit in between only adds.
            const std::int64_t before = committed.load();
            const Seen seen = read_afresh(db_path(), "t", false);
            if (seen.verdict != "ok" || seen.count < before || seen.count != seen.top) {
                fault = fmt::format("sample {}: {} rows (ids to {}), {} committed before, {}", samples.load(),
                                    seen.count, seen.top, before, seen.verdict);
                faulted = true;
                in_read = false;
                return;
            }
            ++samples;
            in_read = false;
            std::this_thread::sleep_for(5ms);
        }
    });
    // Writes go on, cut between them, until the WAL is back to its bound. The pool's
    // checkpointer copies the backlog and a commit starts the WAL over first.
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (file_size(wal) > 64 * kMiB + 4120 && file_size(wal) <= grown + 256 * kMiB &&
           std::chrono::steady_clock::now() < until && !faulted) {
        stand_aside();
        insert(2);
        may_read = true;
        pool.settle_wal(1, 60s);
        pool.cut_wal(**conn);
        std::this_thread::sleep_for(5ms);  // a steady trickle, not a flood
    }
    const std::int64_t after = file_size(wal);
    may_read = true;
    // A few more samples with the WAL at its bound.
    const int at_bound = samples.load();
    ASSERT_TRUE(test::eventually([&] { return samples.load() >= at_bound + 3 || faulted; }, 60s));
    reading = false;
    watcher.join();
    EXPECT_EQ(fault, "");
    EXPECT_GT(samples.load(), 3);
    EXPECT_LE(after, 64 * kMiB + 4120) << grown / kMiB << " MiB grown, " << after / kMiB << " MiB after";
    const Seen seen = read_afresh(db_path(), "t");
    EXPECT_EQ(seen.count, committed.load());
    EXPECT_EQ(seen.verdict, "ok");
}

}  // namespace
}  // namespace pelorin::db::testing
