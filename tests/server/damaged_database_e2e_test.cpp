// The real server started on a data.db that is not a database (or whose pages are
// garbage), with the WAL and index files of it beside: the damaged file is kept under a
// name that says so, with its companions, the server starts on a new database, says so
// in one error line naming both files, and answers viewers and the administrator.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A database whose header is sound and whose first page (the schema) is garbage.
std::string damaged_pages(const fs::path& scratch) {
  sqlite3* db = nullptr;
  if (sqlite3_open(scratch.c_str(), &db) != SQLITE_OK) return {};
  sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string text = bytes_of(scratch);
  for (std::size_t i = 100; i < 4096 && i < text.size(); ++i) text[i] = static_cast<char>(0xa5 ^ (i * 7));
  return text;
}

TEST(DamagedDatabaseE2e, AGarbageDataDbIsKeptAsideAndTheServerServesOnANewOne) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  struct Case {
    const char* name;
    std::string db;
  };
  TempDir scratch{"pelorin-damaged"};
  const std::vector<Case> cases = {{"not a database", std::string(4096, 'z')},
                                   {"garbage schema page", damaged_pages(scratch.path() / "made.db")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.write_settings(server.base_settings());
    fs::create_directories(server.data_dir());
    std::ofstream(server.db_path(), std::ios::binary) << c.db;
    std::ofstream(server.data_dir() / "data.db-wal", std::ios::binary) << "old wal";
    std::ofstream(server.data_dir() / "data.db-shm", std::ios::binary) << "old shm";
    server.start();
    ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
    ASSERT_TRUE(server.wait_for_admin_port());

    // Served: a viewer's request and the administrator's page both get their answer.
    auto viewer = http_get(server.stream_url("/nosuch/index.m3u8"));
    ASSERT_TRUE(viewer.ok()) << viewer.error;
    EXPECT_GE(viewer.status, 200);
    EXPECT_LT(viewer.status, 500) << viewer.body;
    auto admin = http_get(server.admin_url("/api/health"));
    ASSERT_TRUE(admin.ok()) << admin.error;
    EXPECT_LT(admin.status, 500) << admin.body;
    EXPECT_TRUE(server.running());

    // One error line naming both files.
    const std::regex said(
        R"(The database file /var/lib/pelorin/data/data\.db is damaged \(([^)]*)\): kept as /var/lib/pelorin/data/(data\.db\.corrupt-[0-9]{8}T[0-9]{6}Z) \(with its -wal and -shm\); starting on a new, empty /var/lib/pelorin/data/data\.db)");
    const std::string out = server.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, said)) << out;
    EXPECT_FALSE(std::regex_search(m.suffix().str(), said)) << "said twice";
    const fs::path kept = server.data_dir() / m[2].str();
    EXPECT_EQ(bytes_of(kept), c.db);
    // Its companions went with it where SQLite's failed open left them: none with the old
    // contents is taken up by the new file.
    EXPECT_EQ(bytes_of(server.data_dir() / "data.db-wal").find("old wal"), std::string::npos);
    EXPECT_EQ(bytes_of(server.data_dir() / "data.db-shm").find("old shm"), std::string::npos);

    // The new file is a database of the server's own, and its first row tells the story.
    SqliteReader db(server.db_path());
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(eventually(
        [&] { return db.count("system_logs", "level = 'ERROR' AND message LIKE 'The database file % is damaged %'") == 1; },
        30s));
    const auto st = server.stop();
    EXPECT_TRUE(st.code && *st.code == 0) << st.describe();
  }
}

}  // namespace
}  // namespace pelorin::test
