// data.db deleted or replaced under a running pool while the log writer floods it:
// every connection keeps the file it opened, and a connection opened by the path then
// would open the other file with this one's -wal and -shm (rows of one file landing in
// the other, "database disk image is malformed"). Once the path no longer names the
// opened file the pool says so once, opens nothing more by the path and lends nothing,
// so nothing more is written; the file now at the path is left as it was.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
            ASSERT_EQ(lines(db_path()), 1u) << "sample " << i;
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
        EXPECT_EQ(lines(db_path()), 1u);
    }
}

}  // namespace
}  // namespace pelorin::db::testing
