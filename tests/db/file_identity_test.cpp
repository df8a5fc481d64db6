// data.db deleted or replaced under a running pool: every connection keeps the file it
// opened, so rows would go where nobody finds them. The pool notices that its path no
// longer names that file and says so at error level, once a check period, for as long
// as it runs; it does not reopen.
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

TEST_F(DbFileIdentityTest, APathThatNoLongerNamesTheOpenedFileIsReportedEachPeriod) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const std::string& p) { fs::remove(p); }, " no longer exists"},
        {"replaced by a garbage file",
         [](const std::string& p) {
             fs::remove(p);
             std::ofstream(p) << "not a database";
         },
         " is no longer the file the server opened"},
        {"replaced by another database through a rename",
         [](const std::string& p) {
             const std::string other = p + ".other";
             RawDb(other).exec("CREATE TABLE x (a)");
             fs::rename(other, p);
         },
         " is no longer the file the server opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "data.db");
        for (const char* companion : {"data.db-wal", "data.db-shm"}) fs::remove(dir_.path() / companion);
        sink_->clear();
        PoolOptions opts;
        opts.file_check_period = 20ms;
        auto pool = open_pool(opts);
        ASSERT_TRUE(pool);
        // Its own file, written to and checked many periods over: never a line.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(run(execute(pool, "INSERT INTO system_logs (timestamp, message, level) VALUES ('t', 'm', 'INFO')")));
            std::this_thread::sleep_for(5ms);
            ASSERT_EQ(lines(db_path()), 0u) << "sample " << i;
        }
        c.change(db_path());
        ASSERT_TRUE(test::eventually([&] { return lines(db_path() + c.says) >= 1; }, 10s));
        // Said again each period until the server ends, with no reopening in between.
        ASSERT_TRUE(test::eventually([&] { return lines(db_path() + c.says) >= 3; }, 10s));
        pool.close_blocking();
    }
}

}  // namespace
}  // namespace pelorin::db::testing
