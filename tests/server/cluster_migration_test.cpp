/*
 * Builds a stream_assignments table without home_node, runs the migration on it twice through a
 * fresh pool each time, then reads the file back with a separate reader. Each row's home_node must
 * equal its primary_node.
 */
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "harness/files.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/runtime.hpp"
#include "server/cluster_startup.hpp"

namespace pelorin::server {
namespace {

runtime::Task<db::DbResult<void>> open_and_migrate(std::string path) {
  auto pool = co_await db::Pool::open(path);
  if (!pool) co_return std::unexpected(pool.error());
  auto p = *pool;
  // The result is held until the pool is closed, so a failed migration closes it too.
  auto r = co_await migrate_stream_assignments(p);
  co_await p.close();
  co_return r;
}

TEST(ClusterMigration, AddsHomeNodeFromPrimaryNodeOnceAndInOneStep) {
  test::TempDir dir;
  auto path = (dir.path() / "old.db").string();
  {
    auto pool = db::Pool::open_blocking(path);
    ASSERT_TRUE(pool);
    auto conn = pool->acquire_blocking();
    ASSERT_TRUE(conn);
    // The two rows name different primary nodes, so filling home_node with one value for the whole
    // table would fail.
    ASSERT_TRUE((*conn)->exec_script(
        "CREATE TABLE stream_assignments (stream_name TEXT PRIMARY KEY, assigned_nodes TEXT NOT NULL, "
        "primary_node TEXT NOT NULL, assignment_mode TEXT NOT NULL, created_at TEXT, updated_at TEXT);"
        "INSERT INTO stream_assignments VALUES ('a', '[]', 'n1', 'replication', '', '');"
        "INSERT INTO stream_assignments VALUES ('b', '[]', 'n2', 'replication', '', '');"));
    // Replaces the held connection with an empty one before the pool closes.
    conn = db::PooledConnection{};
    pool->close_blocking();
  }
  runtime::Runtime rt(2);
  for (int run = 0; run < 2; ++run) {  // the second run finds the column and changes nothing
    auto r = rt.block_on(open_and_migrate(path));
    ASSERT_TRUE(r) << r.error().text();
  }
  test::SqliteReader reader(path);
  auto rows = reader.query("SELECT stream_name AS s, home_node AS h FROM stream_assignments ORDER BY stream_name");
  ASSERT_EQ(rows.size(), 2u);
  // Ordering by stream_name puts 'a' (n1) first and 'b' (n2) second.
  EXPECT_EQ(rows[0].at("h"), "n1");
  EXPECT_EQ(rows[1].at("h"), "n2");
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace pelorin::server
