// The WAL index file (data.db-shm) taken away while threads use the database: the
// process either goes on or ends at once with its line and status, and nothing it
// reported as committed is lost. Each case runs the workload in a child process over
// a real SQLite file with real threads; the parent cuts the file, waits for the child
// to end and reopens the database as the next start would.
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "db/shm_guard.hpp"
#include "db/sqlite.hpp"
#include "harness/files.hpp"
#include "harness/wait.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Which threads and connections the child runs. no_free_descriptor is the single-connection
// workload with the process's descriptor table filled first.
enum class Shape { one_connection, writer_checkpointer_readers, three_writers, no_free_descriptor };
// unlinked_truncated: the file is unlinked first, then cut through a descriptor of its own.
enum class Cut { truncated, immutable, unlinked_truncated };

struct FaultCase {
    Shape shape;
    Cut cut;
};

std::string shape_name(Shape s) {
    switch (s) {
    case Shape::one_connection: return "OneConnection";
    case Shape::writer_checkpointer_readers: return "WriterCheckpointerReaders";
    case Shape::three_writers: return "ThreeWriters";
    case Shape::no_free_descriptor: return "NoFreeDescriptor";
    }
    return "?";
}

// Builds names such as "ThreeWritersTruncated". GoogleTest needs them unique within the suite and
// made of letters, digits and underscores, so a new Shape or Cut needs its own text here.
std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
    const Cut cut = info.param.cut;
    return shape_name(info.param.shape) +
           (cut == Cut::truncated ? "Truncated" : cut == Cut::immutable ? "Immutable" : "UnlinkedThenTruncated");
}

constexpr int kRowsBeforeCut = 300;   // acknowledged rows, all writers together
constexpr int kOpsAfterCut = 300;     // per writer, whatever their outcome
constexpr int kMostOps = 200'000;     // per writer: the child ends even if never cut

// ---- the child ----

struct ChildPaths {
    // The parent and child share only these files: acked carries the committed rows to the parent,
    // and the mere existence of cut_done tells the writers that the cut has happened.
    std::string db;
    std::string acked;
    std::string cut_done;
};

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Inserts rows one transaction at a time and, after each commit, appends "writer seq"
// to the acknowledgement file: only rows SQLite reported as committed are listed.
void write_rows(int writer, const ChildPaths& paths, int ack_fd, const std::function<DbResult<void>(const std::string&)>& exec) {
    // Counts attempts, not successes, so a writer whose inserts all fail after the cut still stops
    // after kOpsAfterCut of them.
    int after_cut = 0;
    for (int seq = 0; seq < kMostOps && after_cut < kOpsAfterCut; ++seq) {
        if (exists(paths.cut_done)) ++after_cut;
        // The sequence number moves on even when an insert fails, so a number is never tried twice
        // against the primary key; failures just leave gaps. The payload is 800 hex characters,
        // which keeps the WAL growing.
        const std::string sql = "INSERT INTO t (writer, seq, payload) VALUES (" + std::to_string(writer) + ", " +
                                std::to_string(seq) + ", hex(randomblob(400)))";
        if (!exec(sql)) continue;
        // The whole line goes out in one write to a descriptor opened with O_APPEND, so lines from
        // several writer threads do not overwrite each other.
        const std::string line = std::to_string(writer) + " " + std::to_string(seq) + "\n";
        (void)!::write(ack_fd, line.data(), line.size());
    }
}

// Ends through _exit on every path, so the forked copy never returns into the test body and runs
// none of the exit handlers inherited from the parent. Statuses 90 to 93 tell which set-up step
// failed; 0 means the workload ran to its end.
[[noreturn]] void run_child(Shape shape, const ChildPaths& paths) {
    // Installed before the first connection is opened, so the guard is in place before the index
    // file is mapped.
    install_shm_fault_guard();
    // Has to be open before the no_free_descriptor case uses up the table, since the writers need
    // it afterwards.
    const int ack_fd = ::open(paths.acked.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (ack_fd < 0) ::_exit(90);
    ConnectionOptions copts;
    if (shape == Shape::one_connection || shape == Shape::no_free_descriptor) {
        auto conn = Connection::open(paths.db, copts);
        if (!conn) ::_exit(91);
        if (shape == Shape::no_free_descriptor) {
            // Every descriptor taken: the handler must still find the mapping's name.
            while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
            }
            // Any other error would mean the loop stopped early with descriptors still available,
            // and the case would not test what its name says.
            if (errno != EMFILE) ::_exit(93);
        }
        write_rows(0, paths, ack_fd, [&](const std::string& sql) { return (*conn)->exec_script(sql.c_str()); });
        // Closed by hand because _exit runs no destructors.
        conn->reset();
        ::_exit(0);
    }
    auto pool = Pool::open_blocking(paths.db);  // with its checkpointer
    if (!pool) ::_exit(92);
    const int writers = shape == Shape::three_writers ? 3 : 1;
    const int readers = shape == Shape::three_writers ? 3 : 2;
    // Writers still running. The readers loop until it reaches zero, so each writer must count
    // itself out or the joins below would never finish.
    std::atomic<int> writing{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // The index is copied because the loop changes it while threads start; the rest may be
        // captured by reference since the threads are joined before these locals go away.
        threads.emplace_back([&, w] {
            write_rows(w, paths, ack_fd, [&](const std::string& sql) -> DbResult<void> {
                // A connection is borrowed for one row and given back when the lambda returns.
                // Failing to get one counts as a failed insert, so the row is not acknowledged.
                auto c = pool->acquire_blocking();
                if (!c) return std::unexpected(c.error());
                return (*c)->exec_script(sql.c_str());
            });
            writing.fetch_sub(1);
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            while (writing.load() > 0) {
                // The result is dropped; the readers are there to keep read transactions going on
                // the index while it is cut.
                if (auto c = pool->acquire_blocking()) (void)(*c)->fetch_all("SELECT count(*) AS n FROM t");
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& t : threads) t.join();
    pool->close_blocking();
    ::_exit(0);
}

// ---- the parent ----

std::vector<std::pair<int, int>> read_acked(const std::string& path) {
    std::vector<std::pair<int, int>> out;
    std::ifstream in(path);
    int w = 0, s = 0;
    while (in >> w >> s) out.emplace_back(w, s);
    return out;
}

// Counts newlines, so a line still being written is left out, and a file the child has not created
// yet gives 0 while the parent polls.
std::size_t count_lines(const std::string& path) {
    std::ifstream in(path);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets or clears the immutable flag; the error text when the file system or the
// process's capabilities do not allow it.
std::optional<std::string> set_immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    int flags = 0;
    // Stays empty on success, which is why callers assert that the result is false. The errno text
    // is taken before close, which could change errno.
    std::optional<std::string> err;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
        // Only the immutable bit changes; the file's other flags are read first and written back.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    return err;
}

struct Reopened {
    std::string integrity;
    std::set<std::pair<int, int>> rows;
    std::string error;
};

Reopened reopen(const std::string& path) {
    Reopened out;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a lost database is an error rather than a new empty one.
    // Read-write access lets SQLite rebuild the index from the WAL when the first statement runs.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        out.error = db ? sqlite3_errmsg(db) : "open failed";
        // A failed open can still hand back a handle that must be released, and closing a null one
        // does nothing.
        sqlite3_close_v2(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
        out.error = sqlite3_errmsg(db);
    }
    // Harmless after a failed prepare, which leaves st null; needed otherwise before st is used
    // again.
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT writer, seq FROM t", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out.rows.emplace(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1));
    } else if (out.error.empty()) {
        out.error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
}

class ShmFaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ShmFaultTable, TheProcessGoesOnOrEndsCleanlyAndKeepsEveryCommittedRow) {
    const auto [shape, cut] = GetParam();
    test::TempDir dir{"pelorin-shm"};
    ChildPaths paths{(dir.path() / "data.db").string(), (dir.path() / "acked").string(),
                     (dir.path() / "cut-done").string()};
    const std::string shm = paths.db + "-shm";
    const std::string child_err = (dir.path() / "child-stderr").string();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(paths.db.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode = WAL; CREATE TABLE t (writer INTEGER NOT NULL, seq INTEGER NOT NULL, "
                               "payload TEXT, PRIMARY KEY (writer, seq))",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before the fork because a SQLite connection must not be carried into a child
        // process. WAL mode is stored in the file, so the child's connections find it already set.
        sqlite3_close(db);
    }
    if (cut == Cut::immutable) {
        // Asked once on a scratch file: whether this file system and process may set the flag.
        const std::string probe = (dir.path() / "probe").string();
        std::ofstream(probe) << "x";
        if (auto why = set_immutable(probe, true)) GTEST_SKIP() << "cannot make a file immutable here: " << *why;
        ASSERT_FALSE(set_immutable(probe, false));
    }

    // Forked before this process has any thread of its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        const int fd = ::open(child_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        run_child(shape, paths);
    }
    int status = 0;
    // A child can be reaped only once, so the flag and status keep the answer for the later calls
    // to child_ended.
    bool reaped = false;
    auto child_ended = [&] {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    };
    const bool enough = test::eventually(
        [&] { return child_ended() || count_lines(paths.acked) >= static_cast<std::size_t>(kRowsBeforeCut); }, 60s);
    // The wait also stops when the child ends, so both are checked: the cut must hit a process
    // that is still writing.
    ASSERT_TRUE(enough && !reaped) << "the child ended or stalled before the cut: " << read_file(child_err);

    if (cut == Cut::truncated) {
        // The child's mapping stays, but its pages now lie past the end of the file, and touching
        // them raises SIGBUS.
        ASSERT_EQ(::truncate(shm.c_str(), 0), 0) << std::strerror(errno);
    } else if (cut == Cut::unlinked_truncated) {
        // Opened before the unlink, as the name is gone afterwards. The descriptor and the child's
        // mapping still share the same file, so the ftruncate reaches the child.
        const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::unlink(shm.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::ftruncate(fd, 0), 0) << std::strerror(errno);
        ::close(fd);
    } else {
        ASSERT_FALSE(set_immutable(shm, true));
    }
    // Created only after the cut, so the operations the writers count towards their limit all come
    // after it.
    std::ofstream(paths.cut_done) << "1";
    const bool ended = test::eventually(child_ended, 120s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    if (cut == Cut::immutable) {
        // Cleared before the assertion below can leave the test, because an immutable file could
        // not be deleted with the temporary directory.
        EXPECT_FALSE(set_immutable(shm, false));
    }
    ASSERT_TRUE(ended) << "the child neither ended nor finished its writes after the cut";

    const std::string err = read_file(child_err);
    // Death by a signal fails the test; the child must end through an exit status, whether it was
    // stopped by the guard or finished its work.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1) << "\n" << err;
    const int code = WEXITSTATUS(status);
    if (code == kShmFaultExitStatus) {
        // weakly_canonical also accepts a path that no longer exists, which the unlinked case
        // needs.
        EXPECT_NE(err.find(std::string(kShmFaultLine) + fs::weakly_canonical(shm).string()), std::string::npos) << err;
        std::cout << "[ outcome  ] " << case_name({GetParam(), 0}) << ": exited cleanly\n";
    } else {
        EXPECT_EQ(code, 0) << err;
        std::cout << "[ outcome  ] " << case_name({GetParam(), 0}) << ": survived\n";
    }

    // As the next start finds it.
    const auto acked = read_acked(paths.acked);
    // Makes sure the comparison below has rows to check and cannot pass on an empty list.
    ASSERT_GE(acked.size(), static_cast<std::size_t>(kRowsBeforeCut));
    const Reopened back = reopen(paths.db);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.integrity, "ok");
    std::size_t missing = 0;
    // Checked in one direction only. A row may be committed just before the process ends and never
    // be acknowledged, so acked {(0,1)} against a table with (0,1) and (0,2) gives 0 missing.
    for (const auto& row : acked) missing += back.rows.count(row) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged rows; " << back.rows.size() << " in the table";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ShmFaultTable,
    ::testing::Values(FaultCase{Shape::one_connection, Cut::truncated}, FaultCase{Shape::one_connection, Cut::immutable},
                      FaultCase{Shape::writer_checkpointer_readers, Cut::truncated},
                      FaultCase{Shape::writer_checkpointer_readers, Cut::immutable},
                      FaultCase{Shape::three_writers, Cut::truncated}, FaultCase{Shape::three_writers, Cut::immutable},
                      FaultCase{Shape::one_connection, Cut::unlinked_truncated},
                      FaultCase{Shape::writer_checkpointer_readers, Cut::unlinked_truncated},
                      FaultCase{Shape::no_free_descriptor, Cut::truncated}),
    case_name);

}  // namespace
}  // namespace pelorin::db::testing
