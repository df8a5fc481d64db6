// The real server on a slow disk: a second process-like connection holds the write
// lock of data.db 450 ms of every 500 ms while many clients ask for a playlist of a
// channel that is not configured (each request is checked, logged and answered 404).
// Every request answered 404 has its request row, unless the server said that it
// could not take the record (the channel was full: shed there, with its line); and a SIGTERM in the middle of it says truthfully
// whether the queued rows were written, or how many were lost.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>
#include <vector>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "load-test-system-token";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Holds the database's write lock `held` of every `period`, from its own connection.
class SlowDisk {
 public:
  SlowDisk(const std::filesystem::path& db, std::chrono::milliseconds held, std::chrono::milliseconds period)
      : thread_([this, db, held, period] {
          sqlite3* c = nullptr;
          if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) {
            failed_ = true;
            sqlite3_close(c);
            return;
          }
          sqlite3_busy_timeout(c, 5000);
          while (!stop_) {
            if (sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
              failed_ = true;
              break;
            }
            ++spells_;
            std::this_thread::sleep_for(held);
            sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(period - held);
          }
          sqlite3_close(c);
        }) {}
  ~SlowDisk() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_; }
  int spells() const { return spells_; }

 private:
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> spells_{0};
  std::thread thread_;
};

struct Load {
  std::atomic<bool> go{true};
  std::atomic<std::int64_t> answered_404{0}, other{0};
  std::vector<std::thread> clients;

  Load(const std::string& url, int n) {
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([this, url] {
        while (go) {
          auto r = http_get(url, 60s);
          if (r.ok() && r.status == 404) ++answered_404;
          else if (r.ok()) ++other;
        }
      });
    }
  }
  void stop() {
    go = false;
    for (auto& t : clients) t.join();
    clients.clear();
  }
  ~Load() { stop(); }
};

std::string load_url(const ServerProcess& server) {
  return server.stream_url(std::string("/zz/index.m3u8?token=") + kToken);
}

// A started server whose load URL answers 404 (validated, logged, not configured).
void start_server(ServerProcess& server) {
  auto settings = server.base_settings();
  settings["admin_token"] = kToken;  // accepted without the token API
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port());
  auto probe = http_get(load_url(server));
  ASSERT_TRUE(probe.ok()) << probe.error;
  ASSERT_EQ(probe.status, 404) << probe.body;
}

TEST(LogWriterE2e, OnASlowDiskEveryAnsweredRequestHasItsRow) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(server));

  SlowDisk disk(server.db_path(), 450ms, 500ms);
  {
    Load load(load_url(server), 32);
    // Several slow spells, with thousands of requests in them.
    EXPECT_TRUE(eventually([&] { return disk.spells() >= 8 && load.answered_404 >= 3000; }, 120s))
        << disk.spells() << " spells, " << load.answered_404 << " answered";
    load.stop();
    disk.stop();
    ASSERT_FALSE(disk.failed());
    const std::int64_t answered = load.answered_404 + 1;  // and the probe
    const auto refused = static_cast<std::int64_t>(count_of(server.out(), "Failed to log client request for zz: "));
    SqliteReader db(server.db_path());
    const bool settled =
        eventually([&] { return db.count("client_requests", "stream_name = 'zz'") >= answered - refused; }, 60s);
    EXPECT_TRUE(settled);
    // Nothing more comes once the rows match.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(db.count("client_requests", "stream_name = 'zz'"), answered - refused)
        << answered << " answered 404, " << refused << " request records refused at the channel, "
        << load.other.load() << " refused by the session check";
  }
  const auto out = server.out();
  EXPECT_EQ(count_of(out, "Log batch over"), 0u) << "accepted records were dropped without a failed write";
  EXPECT_EQ(count_of(out, "Lost "), 0u);
  EXPECT_TRUE(server.running());
}

TEST(LogWriterE2e, SigtermOnASlowDiskSaysWhatWasLost) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(server));

  SlowDisk disk(server.db_path(), 450ms, 500ms);
  Load load(load_url(server), 32);
  ASSERT_TRUE(eventually([&] { return disk.spells() >= 4 && load.answered_404 >= 2000; }, 120s))
      << disk.spells() << " spells, " << load.answered_404 << " answered";
  server.signal(SIGTERM);
  auto st = server.wait(60s);
  load.stop();
  disk.stop();
  ASSERT_TRUE(st) << "still running after SIGTERM";
  EXPECT_EQ(st->code, 0) << st->describe();
  const auto out = server.out();
  const std::int64_t answered = load.answered_404 + 1;
  const auto refused = static_cast<std::int64_t>(count_of(out, "Failed to log client request for zz: "));
  const std::regex lost_line(R"(Received SIGTERM: stopped taking requests; ([0-9]+) queued log records were lost; exiting)");
  std::smatch m;
  std::int64_t lost = 0;
  const auto wrote = count_of(out, "Received SIGTERM: stopped taking requests and wrote the queued log records; exiting");
  if (std::regex_search(out, m, lost_line)) {
    lost = std::stoll(m[1].str());
    EXPECT_GT(lost, 0);
    EXPECT_EQ(wrote, 0u);
  } else {
    EXPECT_EQ(wrote, 1u) << out;
  }
  SqliteReader db(server.db_path());
  const auto rows = db.count("client_requests", "stream_name = 'zz'");
  // Nothing answered is missing beyond what the line owns up to (the count covers the
  // records of every kind, so it may be larger than the missing request rows).
  std::int64_t committed = 0;
  const std::regex commit(R"(Committed transaction with logs: .*requests=([0-9]+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), commit); it != std::sregex_iterator(); ++it)
    committed += std::stoll((*it)[1].str());
  EXPECT_GE(rows + lost, answered - refused) << rows << " rows, " << lost << " lost, " << refused << " refused, "
                                             << committed << " request records committed, "
                                             << count_of(server.err(), "Failed to log client request") << " in err";
}

}  // namespace
}  // namespace pelorin::test
