/*
 * Checks the reader against a database that a plain SQLite connection creates and keeps open for
 * writing. Rows come back as optional text keyed by column name, and the tests cover bound
 * parameters, rows added after the reader was opened, and the exceptions for a bad statement or a
 * missing file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness/files.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::test {
namespace {

TEST(SqliteReader, ReadsRowsAsTextWithNullsAndParameters) {
  TempDir dir;
  const auto db_path = dir / "data.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // In WAL mode a reader and a writer do not block each other, which suits a reader opened beside
  // a live connection.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE system_logs (id INTEGER PRIMARY KEY, level TEXT, message TEXT, n REAL);"
                         "INSERT INTO system_logs (level, message, n) VALUES ('INFO', 'started', 1.5), "
                         "('ERROR', NULL, NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  SqliteReader reader(db_path);  // while the writer keeps its connection open
  EXPECT_EQ(reader.tables(), std::vector<std::string>{"system_logs"});
  EXPECT_EQ(reader.columns("system_logs"), (std::vector<std::string>{"id", "level", "message", "n"}));
  auto rows = reader.query("SELECT * FROM system_logs ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["message"], "started");
  EXPECT_EQ(rows[0]["n"], "1.5");
  EXPECT_EQ(rows[1]["message"], std::nullopt);
  EXPECT_EQ(reader.count("system_logs", "level = ?1", {"ERROR"}), 1);
  // A query without rows gives nullopt, the same result as a NULL column above.
  EXPECT_EQ(reader.scalar("SELECT message FROM system_logs WHERE id = 99"), std::nullopt);

  // Rows written later are seen by the same reader.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO system_logs (level) VALUES ('WARN')", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(reader.count("system_logs"), 3);
  sqlite3_close(db);

  EXPECT_THROW(reader.query("SELECT nope FROM system_logs"), std::runtime_error);
  // A plain sqlite3_open would create the absent file; the reader must throw instead.
  EXPECT_THROW(SqliteReader(dir / "missing.db"), std::runtime_error);
}

}  // namespace
}  // namespace pelorin::test
