// The database's WAL index file (data.db-shm) truncated under the running server while
// viewers watch: the server ends at once with its line and status rather than go on
// with an index nobody else sees, nothing it committed before the cut is lost, and
// started again on the same files it serves and records as before.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

nlohmann::json channel(const std::string& name, const std::string& url) {
  return {{"name", name},          {"title", name},         {"source_urls", {url}},
          {"active_source_index", 0}, {"is_active", true},   {"status", "always_active"},
          {"enable_archive", false},  {"archive_duration_hours", 1}, {"transcode", false}};
}

std::set<std::string> column(const std::filesystem::path& db, const std::string& sql) {
  std::set<std::string> out;
  SqliteReader reader(db);
  for (const auto& row : reader.query(sql)) out.insert(row.begin()->second.value_or(""));
  return out;
}

// Viewers that keep asking for the playlist, each with its own player name (its own session).
class Viewers {
 public:
  Viewers(std::string url, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, url, i] {
        while (!stop_.load()) {
          auto r = http_get(url, 10s, {{"User-Agent", "fault-player/" + std::to_string(i)}});
          if (r.status == 200) ok_.fetch_add(1);
          std::this_thread::sleep_for(100ms);
        }
      });
  }
  ~Viewers() { stop(); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::size_t ok() const { return ok_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> ok_{0};
  std::vector<std::thread> threads_;
};

TEST(DatabaseFaultE2e, ATruncatedWalIndexEndsTheServerCleanlyAndNothingCommittedIsLost) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source;
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({channel("news", source.channel_url())}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  const std::string url = server.stream_url("/news/index.m3u8");

  std::set<std::string> sessions, requests;
  {
    Viewers viewers(url, 6);
    // Read while the server runs, as an operator's sqlite3 would: what it shows is committed.
    ASSERT_TRUE(eventually(
        [&] {
          sessions = column(server.db_path(), "SELECT session_id FROM session_logs");
          requests = column(server.db_path(), "SELECT id FROM client_requests");
          return sessions.size() >= 6 && requests.size() >= 30;
        },
        90s, 250ms))
        << server.output();
    // No reading from here until the server has ended: a reader maps the same file.
    const std::string shm = server.db_path().string() + "-shm";
    ASSERT_EQ(::truncate(shm.c_str(), 0), 0) << std::strerror(errno);
    auto ended = server.wait(60s);
    ASSERT_TRUE(ended) << "the server went on with a truncated WAL index\n" << server.output();
    EXPECT_EQ(ended->code, 75) << ended->describe();
    EXPECT_NE(server.err().find("FATAL: the database's shared-memory file could not be read or written: "
                                "/var/lib/pelorin/data/data.db-shm"),
              std::string::npos)
        << server.err();
  }

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(server.db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  const auto sessions_after = column(server.db_path(), "SELECT session_id FROM session_logs");
  const auto requests_after = column(server.db_path(), "SELECT id FROM client_requests");
  for (const auto& s : sessions) EXPECT_TRUE(sessions_after.contains(s)) << "session " << s << " lost";
  std::size_t lost = 0;
  for (const auto& r : requests) lost += requests_after.contains(r) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << requests.size() << " request rows read before the cut";

  // As the service restarts it: it serves and records again.
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  Viewers viewers(url, 2);
  EXPECT_TRUE(eventually(
      [&] { return column(server.db_path(), "SELECT id FROM client_requests").size() > requests_after.size(); },
      60s, 250ms))
      << server.output();
  EXPECT_TRUE(eventually([&] { return viewers.ok() >= 2; }, 60s, 250ms));
}

}  // namespace
}  // namespace pelorin::test
