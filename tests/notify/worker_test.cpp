// The close-notification worker and the session-update task against a real
// SQLite database and a fake notification API on loopback.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/db_test_support.hpp"
#include "harness/fake_http.hpp"
#include "harness/wait.hpp"
#include "notify/notification_worker.hpp"
#include "notify_env.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::notify::test {
namespace {

using pelorin::test::eventually;
using pelorin::test::FakeHttpServer;
using pelorin::test::RecordedRequest;
using pelorin::test::Reply;

// Tests write rows into the database over a raw connection while the workers, running as tasks,
// read them through a pool and post to `/events`. Results are read from the documents received,
// from the api_notified column and from the log. The fake API answers by session id, and a test
// can change an answer while a worker is running. The workers loop until they are aborted, so the
// tests wait for a state to be reached and the fixture stops the tasks at its end. The struct
// holds the columns that the tests vary; `insert` fixes the others.
struct SessionRow {
  std::string id;
  std::string token = "tok";
  std::string last_activity;
  std::optional<std::string> end_time;
  std::int64_t bytes = 0;
  int api_notified = 0;
  std::string start_time = "2024-05-01 10:00:00";
};

class WorkerTest : public NotifyTest {
 protected:
  // `init_db` prepares the file, and what it opened is closed before the pool for the workers and
  // the raw connection for the test open `data.db` themselves.
  WorkerTest() {
    auto opened = rt.block_on(db::init_db(dir_.path(), dir_ / ".env"));
    EXPECT_TRUE(opened.has_value());
    rt.block_on(db::close_db(*opened));
    pool_ = rt.block_on(db::Pool::open((dir_ / "data.db").string())).value();
    raw_ = std::make_unique<db::testing::RawDb>((dir_ / "data.db").string());
    api.on("POST", "/events", [this](const RecordedRequest& r) { return answer(r); });
  }
  // The tasks use the pool, and their requests run `answer`, which needs the mutex and the map.
  // Members are destroyed after this body, so the tasks have to end here. All are aborted before
  // the first join, so they wind down side by side, and the join is limited to 5 s each.
  ~WorkerTest() override {
    for (auto& t : tasks_) t.abort();
    for (auto& t : tasks_) rt.block_on(t.join_for(5s));
  }

  // Gives an SQL literal, with a bare NULL for a missing value. Nothing is escaped, so test values
  // must not contain a single quote.
  static std::string quoted(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }
  // The segment count 4294967301 is 2^32 + 5, one that does not fit in 32 bits; the document is
  // expected to carry 5.
  void insert(const SessionRow& s) {
    raw_->exec(fmt::format(
        "INSERT INTO session_logs (session_id, token, ip, stream_name, request_type, start_time, last_activity, "
        "end_time, api_notified, bytes_downloaded, segments_downloaded, playlists_downloaded, duration) VALUES "
        "('{}', '{}', '10.9.8.7', 'news', 'dvr', '{}', '{}', {}, {}, {}, 4294967301, 12, 77)",
        s.id, s.token, s.start_time, s.last_activity, quoted(s.end_time), s.api_notified, s.bytes));
  }
  // Requests belong to a session through the token. A session whose user agent matters therefore
  // needs a token of its own and not the default one that rows share.
  void request_row(const std::string& token, const std::string& when, std::optional<std::string> agent) {
    raw_->exec(fmt::format(
        "INSERT INTO client_requests (timestamp, ip, user_agent, stream_name, token) VALUES ('{}', '10.9.8.7', {}, "
        "'news', '{}')",
        when, quoted(agent), token));
  }
  // Reads the column over the raw connection, so it shows what the worker has stored and not what
  // it logged.
  std::int64_t notified(const std::string& id) {
    return raw_->scalar_int("SELECT api_notified FROM session_logs WHERE session_id = '" + id + "'");
  }

  NotificationContext context(std::vector<std::string> types = {"all"}, bool enabled = true) {
    return NotificationContext{.api_notification_types = std::move(types),
                               .server_address = "203.0.113.9",
                               .cluster_id = "edge-7",
                               .timestamp = "2025-03-01T12:00:00+00:00",
                               .api_notifications_url = api.url("/events"),
                               .client = http::Client::create(rt.executor(), {.user_agent = "pelorin api"}).value(),
                               .api_notifications_enabled = enabled};
  }
  void start_close_worker(NotificationContext ctx, runtime::Duration cycle) {
    tasks_.push_back(runtime::spawn(rt.executor(),
                                    api_notification_worker(std::move(ctx), pool_, {.close_cycle = cycle}),
                                    "close worker"));
  }
  void start_update_worker(NotificationContext ctx, runtime::Duration period) {
    tasks_.push_back(runtime::spawn(
        rt.executor(), session_update_worker(std::move(ctx), pool_, {.update_period = period, .update_pause = 1ms}),
        "update worker"));
  }

  // Bodies received, by notification type, in arrival order.
  std::vector<nlohmann::json> received(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& r : api.requests_to("/events")) {
      auto j = r.json();
      if (j["notification_type"] == type) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> ids(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& j : received(type)) out.push_back(j["session_data"]["session_id"]);
    return out;
  }
  // Takes the lock because `answer` may be serving a request at the same moment.
  void set_answer(const std::string& session, Reply reply) {
    std::lock_guard lock(mu_);
    answers_[session] = std::move(reply);
  }

  FakeHttpServer api;

 private:
  // Sessions without an answer of their own get 200 with "OK", which confirms a close. A test has
  // to script just the sessions that should fail. The reply is copied while the lock is held.
  Reply answer(const RecordedRequest& r) {
    const auto id = r.json()["session_data"]["session_id"].get<std::string>();
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    return it != answers_.end() ? it->second : Reply::text(200, "OK");
  }

  pelorin::test::TempDir dir_{"pelorin-notify-db"};
  db::Pool pool_;
  std::unique_ptr<db::testing::RawDb> raw_;
  std::vector<runtime::TaskHandle<void>> tasks_;
  std::mutex mu_;
  std::map<std::string, Reply> answers_;
};

// Both "running" and "done" have older activity than "a", so either would be sent first if the
// worker picked it up. One is left out because it has no end, the other because it is already
// marked.
TEST_F(WorkerTest, EndedSessionsAreReportedUntilConfirmed) {
  insert({.id = "a", .token = "ta", .last_activity = "2024-05-01 10:01:00", .end_time = "2024-05-01 10:02:00"});
  insert({.id = "b", .token = "tb", .last_activity = "2024-05-01 10:03:00", .end_time = "2024-05-01T10:04:00+00:00"});
  insert({.id = "c", .token = "tc", .last_activity = "2024-05-01 10:05:00", .end_time = "2024-05-01 10:06:00"});
  insert({.id = "running", .last_activity = "2024-05-01 10:00:30"});
  insert({.id = "done", .last_activity = "2024-05-01 10:00:10", .end_time = "x", .api_notified = 1});
  // The newest timestamp with an agent decides, not the order of insertion: new-agent/2 from
  // 10:03:30 wins although the row without an agent is written after it.
  request_row("tb", "2024-05-01T10:03:00+00:00", "old-agent/1");
  request_row("tb", "2024-05-01T10:03:30+00:00", "new-agent/2");
  request_row("tb", "2024-05-01T10:03:10+00:00", std::nullopt);
  // "OKAY" is not a confirmation, so "c" stays pending and is loaded again each time the queue is
  // empty.
  set_answer("c", Reply::text(200, "OKAY"));

  start_close_worker(context(), 100ms);
  // One session per cycle, oldest activity first; the queue is worked off before it is loaded again.
  ASSERT_TRUE(eventually([&] { return ids("session_close").size() >= 5; }, 10s));
  const auto first = ids("session_close");
  // Just the first five are compared, as "c" goes on being sent while the test runs.
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5),
            (std::vector<std::string>{"a", "b", "c", "c", "c"}));
  EXPECT_EQ(notified("a"), 1);
  EXPECT_EQ(notified("b"), 1);
  EXPECT_EQ(notified("c"), 0);
  EXPECT_EQ(notified("running"), 0);

  // The receiver confirms at last (a 500 with " ok" counts): marked, never sent again.
  set_answer("c", Reply::text(500, " ok\n"));
  ASSERT_TRUE(eventually([&] { return notified("c") == 1; }, 5s));
  // Taken after the mark is set. The 500 ms that follow cover about five cycles of 100 ms, enough
  // for another send of "c" to show up.
  const auto sent = ids("session_close").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ids("session_close").size(), sent);
  EXPECT_TRUE(logs.contains("✅ Session close notification sent successfully and marked as notified for session c"));
  EXPECT_TRUE(logs.contains("❌ Failed to send notification for session c, will retry in next cycle"));
  EXPECT_TRUE(logs.contains("Loaded 3 pending session_close notifications (cycle #1)"));

  // The document carries the stored texts as they are.
  const auto docs = received("session_close");
  // Index 0 is "a" and index 1 is "b", by the order checked above.
  const auto& a = docs.at(0);
  EXPECT_EQ(a["server_info"], (nlohmann::json{{"server_address", "203.0.113.9"}, {"cluster_id", "edge-7"},
                                              {"timestamp", "2025-03-01T12:00:00+00:00"}}));
  const auto& d = a["session_data"];
  EXPECT_EQ(d["start_time"], "2024-05-01 10:00:00");
  EXPECT_EQ(d["last_activity"], "2024-05-01 10:01:00");
  EXPECT_EQ(d["end_time"], "2024-05-01 10:02:00");
  EXPECT_EQ(d["active"], false);
  EXPECT_EQ(d["blocked"], false);
  EXPECT_EQ(d["api_notified"], false);
  EXPECT_EQ(d["user_agent"], "") << "no request row: the empty text, not null";
  EXPECT_EQ(d["request_type"], "dvr");
  EXPECT_EQ(d["segments_downloaded"], 5u) << "the low 32 bits of the stored count";
  EXPECT_EQ(d["playlists_downloaded"], 12u);
  EXPECT_EQ(d["duration"], 77);
  EXPECT_EQ(d["token"], "ta");
  EXPECT_EQ(docs.at(1)["session_data"]["user_agent"], "new-agent/2");
  EXPECT_EQ(docs.at(1)["session_data"]["end_time"], "2024-05-01T10:04:00+00:00");
  EXPECT_NE(runtime::parse_rfc3339(a["timestamp"].get<std::string>()), std::nullopt);
}

// Each of the four contexts blocks the close notification in its own way: switch off, no URL,
// "all" beside another type, and "ALL" in capitals, as the match is case-sensitive. The ended
// session would be due otherwise, so its unset mark and the zero requests show that nothing was
// tried.
TEST_F(WorkerTest, SwitchedOffOrNotWantedSendsNothing) {
  insert({.id = "ended", .last_activity = "2024-05-01 10:01:00", .end_time = "2024-05-01 10:02:00"});
  struct Case {
    NotificationContext ctx;
    std::string line;
  };
  auto no_url = context();
  no_url.api_notifications_url.reset();
  const std::vector<Case> cases = {
      {context({"all"}, false), "API notifications disabled or no URL configured, skipping worker iteration #12"},
      {no_url, "API notifications disabled or no URL configured, skipping worker iteration #12"},
      {context({"all", "session_start"}), "Session close notifications are disabled in current settings (cycle #12)"},
      {context({"ALL"}), "Session close notifications are disabled in current settings (cycle #12)"},
  };
  // Four workers run at once on the same database and log, and two contexts share each message.
  for (const auto& c : cases) start_close_worker(c.ctx, 20ms);
  // The notice comes on every twelfth cycle, so a count of 2 at #24 means that both workers with
  // this message have run well past #12.
  ASSERT_TRUE(eventually([&] { return logs.count("skipping worker iteration #24") == 2; }, 10s));
  ASSERT_TRUE(eventually([&] { return logs.count("are disabled in current settings (cycle #24)") == 2; }, 10s));
  for (const auto& c : cases) EXPECT_TRUE(logs.contains(c.line));
  EXPECT_FALSE(logs.contains("iteration #11)"));
  // With cycle 24 reached, cycle 13 is certainly over, so the missing line means it was kept quiet
  // and not that it is still to come.
  EXPECT_FALSE(logs.contains("iteration #13"));
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(notified("ended"), 0);
}

// A session qualifies with no end, recent activity and at least 10 MiB, which is 10485760 bytes:
// that number is in and 10485759 is out. "idle" has the bytes but was last active 120 s ago, and
// "ended" has both but is closed.
TEST_F(WorkerTest, BusySessionsGetUpdatesMostRecentFirst) {
  const auto now = std::chrono::system_clock::now();
  const auto ago = [&](int s) { return runtime::rfc3339(now - std::chrono::seconds(s)); };
  insert({.id = "exactly-10MiB", .last_activity = ago(5), .bytes = 10485760});
  insert({.id = "one-byte-short", .last_activity = ago(1), .bytes = 10485759});
  insert({.id = "busy-15MB", .last_activity = ago(10), .bytes = 16252928});
  insert({.id = "idle", .last_activity = ago(120), .bytes = 50'000'000});
  insert({.id = "ended", .last_activity = ago(2), .end_time = ago(1), .bytes = 50'000'000});
  start_update_worker(context(), 300ms);
  ASSERT_TRUE(eventually([&] { return ids("session_update").size() >= 4; }, 10s));
  const auto got = ids("session_update");
  // Two rounds of two, by latest activity: 5 s ago comes before 10 s ago. The same pair returns in
  // the second round because nothing marks an update as sent.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"exactly-10MiB", "busy-15MB", "exactly-10MiB", "busy-15MB"}));
  // 16252928 bytes are 15.5 MiB, and the log cuts that to 15.
  EXPECT_TRUE(logs.contains("Sending session_update notification for active session busy-15MB (stream=news, bytes=15MB)"));
  const auto doc = received("session_update").at(0);
  EXPECT_EQ(doc["session_data"]["active"], true);
  EXPECT_EQ(doc["session_data"]["end_time"], nullptr);
  EXPECT_EQ(doc["session_data"]["bytes_downloaded"], 10485760u);
  EXPECT_EQ(api.requests_to("/events").at(0).header("user-agent"), "stream system api");
  EXPECT_EQ(notified("exactly-10MiB"), 0) << "updates are not recorded";
}

// The sixty rows lie 500 ms apart, s00 the newest and s59 29.5 s back, and each is busy enough to
// qualify. The cap should therefore leave out exactly the ten oldest, s50 to s59.
TEST_F(WorkerTest, AtMostFiftyUpdatesPerRound) {
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 60; ++i)
    insert({.id = fmt::format("s{:02}", i), .last_activity = runtime::rfc3339(now - std::chrono::milliseconds(500 * i)),
            .bytes = 20'000'000});
  // Only the round that comes at once within the test's life.
  start_update_worker(context({"session_update"}), 1h);
  ASSERT_TRUE(eventually([&] { return ids("session_update").size() >= 50; }, 10s));
  // Leaves time for a fifty-first update, which the wait for at least 50 would let through.
  std::this_thread::sleep_for(300ms);
  const auto got = ids("session_update");
  // Asserted because the loop below indexes the list up to 49.
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], fmt::format("s{:02}", i));
  EXPECT_TRUE(logs.contains("Found 50 active sessions needing session_update notifications"));
}

// The row qualifies by activity and bytes, so the settings alone hold it back: one worker has a
// list without session_update, the other has "all" with the switch off.
TEST_F(WorkerTest, UpdatesNeedTheirTypeAndTheSwitch) {
  insert({.id = "busy", .last_activity = runtime::rfc3339(std::chrono::system_clock::now()), .bytes = 20'000'000});
  start_update_worker(context({"session_start", "session_close"}), 20ms);
  start_update_worker(context({"all"}, false), 20ms);
  // About 25 periods of 20 ms for each worker, so the zero below does not come from a round that
  // had yet to start.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_FALSE(logs.contains("No active sessions found needing session_update notifications"));
}

}  // namespace
}  // namespace pelorin::notify::test
