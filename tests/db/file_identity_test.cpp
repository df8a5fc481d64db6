// data.db deleted or replaced under a running pool while the log writer floods it:
// every connection keeps the file it opened, and a connection opened by the path then
// would open the other file with this one's -wal and -shm (rows of one file landing in
// the other, "database disk image is malformed"). Once the path no longer names the
// opened file the pool says so once, opens nothing more by the path and lends nothing,
// so nothing more is written; the file now at the path is left as it was.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "db_test_support.hpp"
#include "harness/wait.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DbFileIdentityTest : public DbTest {
protected:
    std::size_t lines(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& l : sink_->lines())
            if (l.starts_with("error|") && l.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::string errors() {
        std::string out;
        for (const auto& l : sink_->lines())
            if (l.starts_with("error|")) out += l + "\n";
        return out;
    }
};

std::string file_bytes(const std::string& p) { return test::read_file(p); }

TEST_F(DbFileIdentityTest, APathThatNoLongerNamesTheOpenedFileStopsTheWritesAndIsSaidOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* says;
        bool other_file;  // a file lies at the path afterwards
    };
    const std::vector<Case> cases = {
        {"deleted", [](const std::string& p) { fs::remove(p); }, " no longer exists", false},
        {"replaced by a garbage file",
         [](const std::string& p) {
             const std::string other = p + ".other";
             std::ofstream(other) << "not a database";
             fs::rename(other, p);
         },
         " is no longer the file the server opened", true},
        {"replaced by another database through a rename",
         [](const std::string& p) {
             const std::string other = p + ".other";
             RawDb(other).exec("CREATE TABLE x (a); INSERT INTO x VALUES (1)");
             fs::rename(other, p);
         },
         " is no longer the file the server opened", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"data.db", "data.db-wal", "data.db-shm", "data.db.other"}) fs::remove(dir_.path() / f);
        sink_->clear();
        // Short-lived connections and a short check, so that the reaper, the lifetime
        // bound and fresh lends all come by the path while the writer floods.
        PoolOptions opts;
        opts.file_check_period = 20ms;
        opts.max_lifetime = 50ms;
        opts.idle_timeout = 50ms;
        auto pool = open_pool(opts);
        ASSERT_TRUE(pool);
        WriterOptions wopts;
        wopts.tick = 20ms;
        auto wired = wire_log(pool, wopts);
        start_log_writer(rt_.executor(), std::move(wired.rx), wired.db);
        std::atomic<bool> go{true};
        std::atomic<std::uint64_t> accepted{0};
        std::thread sender([&] {
            for (std::uint64_t i = 0; go; ++i) {
                if (try_log_record(wired.db, SystemLog{"INFO", "row " + std::to_string(i), std::chrono::system_clock::now()}))
                    ++accepted;
                else
                    std::this_thread::sleep_for(100us);
            }
        });
        // Opened on the old file before the change, to count what reached it.
        auto before = std::make_unique<RawDb>(db_path());
        ASSERT_TRUE(test::eventually([&] { return before->scalar_int("SELECT count(*) FROM system_logs") > 5000; }, 60s));
        ASSERT_EQ(lines(db_path()), 0u);

        c.change(db_path());
        const std::string placed = c.other_file ? file_bytes(db_path()) : "";
        ASSERT_TRUE(test::eventually([&] { return lines(db_path() + c.says) >= 1; }, 10s));
        // Writes stop: what the writer takes from here is counted, not written.
        const auto discarded = [&] { return wired.db.writer->discarded.load(); };
        ASSERT_TRUE(test::eventually([&] { return discarded() > 1000; }, 30s)) << discarded();
        // Many check periods, lifetimes and lends later: one line, no lend, the file at the
        // path untouched, at every sample.
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(10ms);
            ASSERT_EQ(lines(db_path()), 1u) << "sample " << i << "\n" << errors();
            auto lent = pool.acquire_blocking();
            ASSERT_FALSE(lent.has_value()) << "sample " << i;
            EXPECT_EQ(lent.error().kind, DbError::Kind::file_replaced);
            if (c.other_file) {
                ASSERT_EQ(file_bytes(db_path()), placed) << "sample " << i;
            }
            ASSERT_FALSE(fs::exists(db_path() + ".other"));
        }
        go = false;
        sender.join();
        // Every accepted record is written to the old file, still waiting, or counted.
        const auto committed = static_cast<std::uint64_t>(before->scalar_int("SELECT count(*) FROM system_logs"));
        EXPECT_EQ(committed + unwritten_log_records(wired.db), accepted.load());
        const auto left = run(close_db(wired.db, 2s));
        EXPECT_GE(left, discarded());
        // The old file's log is copied into it and cut to nothing: the file now at the path
        // is read as it is, not through the old file's log.
        before.reset();
        std::error_code ec;
        EXPECT_EQ(fs::exists(db_path() + "-wal") ? fs::file_size(db_path() + "-wal", ec) : 0u, 0u);
        if (c.other_file) {
            EXPECT_EQ(file_bytes(db_path()), placed);
            if (std::string(c.name).find("database") != std::string::npos) {
                RawDb after(db_path());
                EXPECT_EQ(after.scalar_int("SELECT count(*) FROM x"), 1);
                EXPECT_EQ(after.scalar_text("PRAGMA integrity_check"), "ok");
                EXPECT_EQ(after.scalar_int("SELECT count(*) FROM sqlite_master WHERE name = 'system_logs'"), 0);
            }
        } else {
            EXPECT_FALSE(fs::exists(db_path()));
        }
        EXPECT_EQ(lines(db_path()), 1u) << errors();
    }
}


// Writes until the filesystem of `file` has not one byte left; whether it has none.
bool fill_to_the_last_byte(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(64 * 1024, 'f');
    for (std::size_t n : {chunk.size(), std::size_t{4096}, std::size_t{512}, std::size_t{1}})
        while (::write(fd, chunk.data(), n) > 0) {
        }
    ::close(fd);
    struct statvfs sv {};
    return ::statvfs(file.parent_path().c_str(), &sv) == 0 && sv.f_bavail == 0;
}

// key=value lines, as the child writes them.
std::map<std::string, std::string> read_report(const fs::path& p) {
    std::map<std::string, std::string> out;
    for (const auto& l : test::read_lines(p))
        if (auto eq = l.find('='); eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    return out;
}

// The disk full when the file is replaced: the old file's WAL cannot be copied into it
// (its pages would grow the file), so unless it is moved aside, the next open of the path
// reads those frames into the file now there. A child process mounts a small tmpfs in a
// mount namespace of its own, runs the pool there and reports through files on the disk.
TEST_F(DbFileIdentityTest, AFileReplacedOnAFullDiskIsNeverReadThroughTheOldWalAndTheOldRowsAreKept) {
    constexpr int kRows = 300;
    struct Case {
        const char* name;
        bool deleted;  // deleted, and a copy of another database put at the path after the close
    };
    for (const Case c : {Case{"renamed over by another database", false},
                         Case{"deleted, another database copied there before the next open", true}}) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        const fs::path mnt = dir_.mkdir(std::string("small-") + (c.deleted ? "deleted" : "renamed"));
        const fs::path out = dir_.mkdir(std::string("out-") + (c.deleted ? "deleted" : "renamed"));
        const std::string path = (mnt / "data.db").string();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            std::ofstream report(out / "report");
            const auto say = [&](const std::string& k, const std::string& v) { report << k << "=" << v << "\n" << std::flush; };
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
                say("skip", std::string("cannot mount a tmpfs in a mount namespace of its own: ") + std::strerror(errno));
                std::_Exit(77);
            }
            try {
                auto pool = Pool::open_blocking(path);
                if (!pool) throw std::runtime_error("open: " + pool.error().text());
                {
                    auto c = pool->acquire_blocking();
                    if (!c || !(*c)->exec_script("CREATE TABLE old_rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"))
                        throw std::runtime_error("create table");
                }
                // A snapshot from before the rows: no checkpoint copies them into the file.
                auto reader = std::make_unique<RawDb>(path);
                reader->exec("BEGIN");
                reader->scalar_int("SELECT count(*) FROM old_rows");
                for (int i = 0; i < kRows; ++i) {
                    auto c = pool->acquire_blocking();
                    if (!c) throw std::runtime_error("acquire: " + c.error().text());
                    const std::vector<Value> params{text_value(std::to_string(i) + std::string(2000, 'r'))};
                    if (auto r = (*c)->execute("INSERT INTO old_rows (body) VALUES (?)", params); !r)
                        throw std::runtime_error("insert: " + r.error().text());
                }
                RawDb(path + ".other").exec("CREATE TABLE new_rows (a TEXT); INSERT INTO new_rows VALUES ('one'), ('two'), ('three')");
                const std::string placed = file_bytes(path + ".other");
                if (::link(path.c_str(), (path + ".orig").c_str()) != 0) throw std::runtime_error("link");
                say("wal_before", std::to_string(fs::file_size(path + "-wal")));
                say("full", fill_to_the_last_byte(mnt / "filler") ? "yes" : "no");
                reader->exec("COMMIT");
                reader.reset();
                if (c.deleted)
                    fs::remove(path);
                else
                    fs::rename(path + ".other", path);
                struct statvfs sv {};
                ::statvfs(mnt.c_str(), &sv);
                say("free_at_detection", std::to_string(sv.f_bavail));
                say("detected", pool->file_in_place() ? "no" : "yes");
                pool->close_blocking();
                // Space back, as at the next start once the operator has freed some.
                fs::remove(mnt / "filler");
                if (c.deleted) {
                    fs::copy_file(path + ".other", path);
                    fs::remove(path + ".other");
                }
                for (const auto& e : fs::directory_iterator(mnt)) {
                    const auto name = e.path().filename().string();
                    say("file " + name, std::to_string(fs::file_size(e.path())));
                    if (name.starts_with("data.db-wal.replaced-")) {
                        say("kept", e.path().string());
                        fs::copy_file(e.path(), out / "orig.db-wal");
                    }
                }
                fs::copy_file(path + ".orig", out / "orig.db");
                // The file now at the path, opened afresh by its path.
                try {
                    RawDb fresh(path);
                    say("integrity", fresh.scalar_text("PRAGMA integrity_check").value_or("?"));
                    say("tables", fresh.scalar_text("SELECT group_concat(name) FROM sqlite_master").value_or(""));
                    say("rows", fresh.scalar_text("SELECT group_concat(a) FROM new_rows").value_or(""));
                    say("journal_mode", fresh.scalar_text("PRAGMA journal_mode").value_or(""));
                } catch (const std::exception& e) {
                    say("fresh_error", e.what());
                }
                say("unchanged", file_bytes(path) == placed ? "yes" : "no");
                std::ofstream log(out / "log");
                for (const auto& l : sink_->lines()) log << l << "\n";
            } catch (const std::exception& e) {
                say("error", e.what());
                std::_Exit(1);
            }
            report.close();
            std::_Exit(0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                FAIL() << "the child did not finish in 300 s";
            }
            std::this_thread::sleep_for(20ms);
        }
        auto report = read_report(out / "report");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << report["skip"];
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child status " << status << ": " << report["error"];
        std::string files;
        for (const auto& [k, v] : report) files += k + "=" + v + "; ";
        SCOPED_TRACE(files);
        ASSERT_EQ(report["full"], "yes");
        ASSERT_EQ(report["free_at_detection"], "0");
        ASSERT_EQ(report["detected"], "yes");
        ASSERT_GT(std::stoll(report["wal_before"]), 0);
        // The file at the path reads as what was placed there, not through the old file's log.
        EXPECT_EQ(report["fresh_error"], "");
        EXPECT_EQ(report["integrity"], "ok");
        EXPECT_EQ(report["tables"], "new_rows");
        EXPECT_EQ(report["rows"], "one,two,three");
        EXPECT_EQ(report["journal_mode"], "delete");
        EXPECT_EQ(report["unchanged"], "yes");
        EXPECT_TRUE(!report.contains("file data.db-wal") || report["file data.db-wal"] == "0");
        // Every row of the old file is in it with the kept log, and the error line names the kept file.
        EXPECT_TRUE(report.contains("kept"));
        if (report.contains("kept")) {
            RawDb orig((out / "orig.db").string());
            EXPECT_EQ(orig.scalar_text("PRAGMA integrity_check"), "ok");
            EXPECT_EQ(orig.scalar_int("SELECT count(*) FROM old_rows"), kRows);
        }
        std::size_t named = 0;
        for (const auto& l : test::read_lines(out / "log"))
            if (l.starts_with("error|") && l.find(report["kept"]) != std::string::npos) ++named;
        EXPECT_EQ(named, 1u);
    }
}

}  // namespace
}  // namespace pelorin::db::testing
