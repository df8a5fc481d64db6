// The WAL index file (data.db-shm) that SQLite maps into memory taken away under a
// running pool: the store that meets it must not end the process with SIGBUS. The
// statement under way completes, and from then on database calls fail with a clear
// error and one line, while the process goes on.
#include <unistd.h>

#include <filesystem>

#include "db/shm_guard.hpp"
#include "db/writer.hpp"
#include "db_test_support.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;

DbResult<void> insert_row(Pool& pool, int i) {
    auto c = pool.acquire_blocking();
    if (!c) return std::unexpected(c.error());
    auto sql = "INSERT INTO system_logs (timestamp, message, level) VALUES ('t', 'm" + std::to_string(i) + "', 'INFO')";
    return (*c)->exec_script(sql.c_str());
}

TEST_F(DbTest, ATruncatedSharedMemoryFileDoesNotEndTheProcess) {
    auto pool = open_pool();
    ASSERT_TRUE(insert_row(pool, 0).has_value());
    const std::string shm = db_path() + "-shm";
    ASSERT_TRUE(std::filesystem::exists(shm)) << "the database is not in WAL mode";
    EXPECT_FALSE(shm_fault_seen());

    // Every page of the mapping now lies past the end of its file: the next touch of
    // it raises SIGBUS.
    ASSERT_EQ(::truncate(shm.c_str(), 0), 0);
    (void)insert_row(pool, 1);
    EXPECT_TRUE(shm_fault_seen()) << "the store never reached the mapping";

    // From now on: clear errors, one line, nothing ends.
    for (int i = 2; i < 5; ++i) {
        auto r = insert_row(pool, i);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DbError::Kind::io);
        EXPECT_NE(r.error().message.find("data.db-shm could not be written"), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(sink_->count("error|The database's shared-memory file "), 1u);

    // The log writer on such a pool keeps failing cleanly.
    auto [db, rx] = wire_log(pool);
    auto control = db.writer;
    start_log_writer(rt_.executor(), std::move(rx), db);
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(try_log_record(db, SystemLog{"INFO", std::to_string(i), {}}));
    EXPECT_TRUE(test::eventually([&] { return sink_->count("Failed to start transaction: ") >= 1; }, 10s));
    EXPECT_EQ(run(close_db(db)), 150u);
}

}  // namespace
}  // namespace pelorin::db::testing
