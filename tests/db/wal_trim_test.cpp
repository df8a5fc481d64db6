// The checkpointer cuts a grown WAL back in steps (Connection::trim_wal). It must never
// cut into frames in use: not while a reader holds an old snapshot, not after the copy
// and before a commit has started the WAL over, and not past what writers add between
// the steps. Every row stays readable at every step.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "harness/files.hpp"

namespace pelorin::db::testing {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kBound = 8 * kMiB;
constexpr std::int64_t kStep = 4 * kMiB;

std::int64_t file_size(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// What a connection opened afresh reads: the row count, and integrity_check's verdict.
std::pair<std::int64_t, std::string> read_afresh(const std::string& path) {
    sqlite3* db = nullptr;
    std::pair<std::int64_t, std::string> out{-1, "no connection"};
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out.first = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out.second = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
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
        const auto [count, verdict] = read_afresh(path);
        EXPECT_EQ(count, rows) << when;
        EXPECT_EQ(verdict, "ok") << when;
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

}  // namespace
}  // namespace pelorin::db::testing
