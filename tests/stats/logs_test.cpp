// The three log listings against seeded rows of a real database.
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/time_text.hpp"
#include "stats/logs.hpp"
#include "stats_test_support.hpp"

namespace pelorin::stats {
namespace {

using namespace std::chrono_literals;
using testing::StatsTest;

// A negative age gives a time in the future, so ago(-1h) is one hour ahead. Each call reads the
// clock again.
std::string ago(std::chrono::nanoseconds d) { return runtime::rfc3339(std::chrono::system_clock::now() - d); }

// Builds an SQL string literal by doubling each single quote inside it: it's becomes 'it''s'.
// Without that, such a value would end the literal early and break the INSERT.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Rows are written through raw_ and read back through handlers that take pool_, so each test
// checks the whole path from table to JSON body. Ids follow the order of insertion, starting at 1,
// and the expected lists below depend on that order.
class LogsTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    pool_ = open_pool();
    raw_ = std::make_unique<db::testing::RawDb>(db_path());
  }
  void system_row(const std::string& ts, const std::string& message, const std::string& level) {
    raw_->exec("INSERT INTO system_logs (timestamp, message, level) VALUES (" + quoted(ts) + ", " + quoted(message) +
               ", " + quoted(level) + ")");
  }
  // user_agent and token are pasted in as SQL text, unlike the other values, so a caller can pass
  // NULL. A string must therefore bring its own quotes, as in "'tok-1'".
  void request_row(const std::string& ts, const std::string& ip, const std::string& stream,
                   const std::string& user_agent, const std::string& token) {
    raw_->exec("INSERT INTO client_requests (timestamp, ip, user_agent, stream_name, token) VALUES (" + quoted(ts) +
               ", " + quoted(ip) + ", " + user_agent + ", " + quoted(stream) + ", " + token + ")");
  }
  void response_row(const std::string& ts, const std::string& session, int code, int allowed) {
    raw_->exec("INSERT INTO client_responses (timestamp, session_id, stream_name, response_code, allowed_sessions) "
               "VALUES (" +
               quoted(ts) + ", " + quoted(session) + ", 'news', " + std::to_string(code) + ", " +
               std::to_string(allowed) + ")");
  }
  // A refusal is recorded as a failure and gives JSON null, so the missing value is never
  // dereferenced. The checks are EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  nlohmann::json body_of(const http::Outcome& reply) {
    EXPECT_TRUE(reply.has_value());
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200u);
    return nlohmann::json::parse(std::get<http::SharedBody>(reply->body).view());
  }
  nlohmann::json system_logs(LogTimeQuery q = {}) { return body_of(run(get_system_logs_handler(q, pool_))); }
  nlohmann::json client_logs(ClientLog which, std::string key, LogTimeQuery q = {}) {
    return body_of(run(get_client_logs_handler(which, std::move(key), q, pool_)));
  }
  // Keeps the order of the listing, so comparing the result checks sorting and filtering together.
  static std::vector<std::int64_t> ids(const nlohmann::json& list) {
    std::vector<std::int64_t> out;
    for (const auto& e : list) out.push_back(e["id"].get<std::int64_t>());
    return out;
  }

  db::Pool pool_;
  std::unique_ptr<db::testing::RawDb> raw_;
};

TEST_F(LogsTest, SystemLogNewestFirstWithinTheHour) {
  system_row(ago(2h), "too old", "INFO");
  system_row(ago(30min), "half an hour ago", "WARN");
  system_row(ago(5min), "five minutes ago", "NOTICE-custom");
  // Inserted last of the past rows but older than rows 2 and 3, so sorting by id instead of by
  // timestamp would show up in the expected order.
  system_row(ago(45min), "forty-five minutes ago", "ERROR");
  system_row(ago(-1h), "stamped in the future", "INFO");

  auto list = system_logs();
  EXPECT_EQ(ids(list), (std::vector<std::int64_t>{5, 3, 2, 4}));
  EXPECT_EQ(list[1]["message"], "five minutes ago");
  EXPECT_EQ(list[1]["level"], "NOTICE-custom");
  for (const auto& e : list) EXPECT_EQ(e["source"], "system_logs");
  // The raw text is checked because parsing into nlohmann::json sorts an object's keys and would
  // hide the order in which the fields were written.
  auto text = std::string(std::get<http::SharedBody>(run(get_system_logs_handler({}, pool_))->body).view());
  EXPECT_TRUE(text.starts_with(R"([{"id":5,"timestamp":")")) << text;
  EXPECT_NE(text.find(R"(","message":"stamped in the future","level":"INFO","source":"system_logs"},)"),
            std::string::npos);

  EXPECT_EQ(ids(system_logs({.hours = 3})), (std::vector<std::int64_t>{5, 3, 2, 4, 1}));
  // after_id compares ids, not times: row 4 stays although it is older than row 3, while rows 1 to
  // 3 drop out.
  EXPECT_EQ(ids(system_logs({.hours = 3, .after_id = 3})), (std::vector<std::int64_t>{5, 4}));
  // With zero hours the cutoff is the present moment, and there is no upper bound, so only the row
  // stamped an hour ahead remains. With -2 the cutoff lies two hours ahead and even that row is
  // too old.
  EXPECT_EQ(ids(system_logs({.hours = 0})), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(ids(system_logs({.hours = -2})), (std::vector<std::int64_t>{}));
  // The extreme values must not wrap around when hours are turned into a cutoff: the largest lists
  // everything, the smallest nothing.
  EXPECT_EQ(ids(system_logs({.hours = std::numeric_limits<std::int64_t>::max()})).size(), 5u);
  EXPECT_EQ(ids(system_logs({.hours = std::numeric_limits<std::int64_t>::min()})).size(), 0u);
  // One line for each of the eight system log requests above, including the one whose raw text is
  // read. Adding or removing a request changes this count.
  EXPECT_EQ(lines_with("info|Cutoff timestamp: ").size(), 8u);
  EXPECT_EQ(lines_with(", after_id: 3").size(), 1u);
}

TEST_F(LogsTest, AtMostTheThousandNewest) {
  // One transaction spares SQLite a separate commit for each of the 1200 inserts. It has to be
  // committed before the listing, since other connections do not see uncommitted rows.
  raw_->exec("BEGIN");
  // Rows one second apart span 20 minutes, so the newest is about 30 minutes old and all fall
  // within the default hour. Only the limit on the number of rows can shorten the list.
  auto base = std::chrono::system_clock::now() - 50min;
  for (int i = 0; i < 1200; ++i)
    system_row(runtime::rfc3339(base + std::chrono::seconds(i)), "row " + std::to_string(i), "INFO");
  raw_->exec("COMMIT");
  auto list = system_logs();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front()["message"], "row 1199");
  // The thousand newest of rows 0 to 1199 are 200 to 1199.
  EXPECT_EQ(list.back()["message"], "row 200");
  auto after = system_logs({.after_id = 1150});
  // Ids 1151 to 1200 remain.
  EXPECT_EQ(after.size(), 50u);
}

TEST_F(LogsTest, ClientRequestMessagesAndKeys) {
  request_row(ago(10min), "192.0.2.7", "news", "'VLC/3.0'", "'tok-1'");
  request_row(ago(9min), "192.0.2.7", "sport", "NULL", "NULL");
  request_row(ago(8min), "198.51.100.2", "news", "'curl/8'", "NULL");
  request_row(ago(7min), "198.51.100.2", "news", "NULL", "'tok-2'");
  // Has the highest id but the oldest time: absent from the default hour, and last once hours is
  // 4.
  request_row(ago(3h), "192.0.2.7", "news", "NULL", "NULL");

  auto all = client_logs(ClientLog::requests, "all");
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{4, 3, 2, 1}));
  std::vector<std::string> messages;
  for (const auto& e : all) {
    messages.push_back(e["message"]);
    EXPECT_EQ(e["level"], "INFO");
    EXPECT_EQ(e["source"], "client_requests");
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Request from 198.51.100.2 for stream news with token tok-2",
                          "Request from 198.51.100.2 for stream news (User-Agent: curl/8)",
                          "Request from 192.0.2.7 for stream sport",
                          "Request from 192.0.2.7 for stream news with token tok-1 (User-Agent: VLC/3.0)",
                      }));
  EXPECT_EQ(ids(client_logs(ClientLog::requests, "192.0.2.7")), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(ids(client_logs(ClientLog::requests, "192.0.2.7", {.hours = 4})), (std::vector<std::int64_t>{2, 1, 5}));
  // The word for every client is case-sensitive; "ALL" is matched as an address and finds nothing.
  EXPECT_EQ(ids(client_logs(ClientLog::requests, "ALL")), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids(client_logs(ClientLog::requests, "all", {.after_id = 2})), (std::vector<std::int64_t>{4, 3}));
}

TEST_F(LogsTest, ClientResponseLevelsFollowTheCode) {
  response_row(ago(3min), "sess-a", 200, 2);
  response_row(ago(2min), "sess-b", 403, 1);
  response_row(ago(1min), "sess-a", 404, 0);
  auto all = client_logs(ClientLog::responses, "all");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["message"], "Response for session sess-a on stream news with code 404 (allowed_sessions: 0)");
  EXPECT_EQ(all[0]["level"], "WARN");
  EXPECT_EQ(all[1]["level"], "WARN");
  EXPECT_EQ(all[2]["message"], "Response for session sess-a on stream news with code 200 (allowed_sessions: 2)");
  EXPECT_EQ(all[2]["level"], "INFO");
  EXPECT_EQ(all[2]["source"], "client_responses");
  EXPECT_EQ(ids(client_logs(ClientLog::responses, "sess-a")), (std::vector<std::int64_t>{3, 1}));
  // Responses are matched by session id, so an address finds none.
  EXPECT_EQ(ids(client_logs(ClientLog::responses, "192.0.2.7")), (std::vector<std::int64_t>{}));
}

TEST_F(LogsTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // A User-Agent header carried raw bytes into the table.
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw_->handle(),
                               "INSERT INTO client_requests (timestamp, ip, user_agent, stream_name, token) "
                               "VALUES (?, '192.0.2.9', ?, 'news', NULL)",
                               -1, &st, nullptr),
            SQLITE_OK);
  auto ts = ago(1min);
  // 0xff and 0xfe can never occur in UTF-8, and the last two bytes begin a three-byte character
  // that is cut short.
  const char agent[] = "Player\xff\xfe/1.0 \xe2\x82";
  sqlite3_bind_text(st, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
  // The explicit length leaves out the terminating NUL, which would otherwise be stored as part of
  // the text.
  sqlite3_bind_text(st, 2, agent, sizeof agent - 1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);

  auto list = client_logs(ClientLog::requests, "all");
  ASSERT_EQ(list.size(), 1u);
  // Each invalid byte gets its own U+FFFD, but the truncated pair shares one, making three in all.
  EXPECT_EQ(list[0]["message"],
            "Request from 192.0.2.9 for stream news (User-Agent: Player\xEF\xBF\xBD\xEF\xBF\xBD/1.0 \xEF\xBF\xBD)");
}

TEST_F(LogsTest, FailingQueriesAreRefusedWithTheirTable) {
  raw_->exec("DROP TABLE system_logs");
  raw_->exec("DROP TABLE client_requests");
  raw_->exec("DROP TABLE client_responses");
  // refusal is the start of the message given to the client, logged the start of the log line.
  // Only the log line names the key. Without a key, table is not used.
  struct Case {
    std::optional<std::string> key;  // none for the system log
    ClientLog table;
    std::string refusal, logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ClientLog::requests, "Failed to fetch system_logs: ", "Failed to fetch system_logs: "},
      {"all", ClientLog::requests, "Failed to fetch client requests logs: ",
       "Failed to fetch client requests logs for key all: "},
      {"sess-a", ClientLog::responses, "Failed to fetch client responses logs: ",
       "Failed to fetch client responses logs for key sess-a: "},
  };
  for (const auto& c : cases) {
    auto reply = c.key ? run(get_client_logs_handler(c.table, *c.key, {}, pool_)) : run(get_system_logs_handler({}, pool_));
    // Must stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(reply.has_value()) << c.refusal;
    const auto* reason = reply.error().find(http::RejectionKind::custom);
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->message.starts_with(c.refusal)) << reason->message;
    EXPECT_NE(reason->message.find("no such table"), std::string::npos) << reason->message;
    // What follows the prefix is the database's own error text. The log line must repeat exactly
    // that text after its own prefix, and appear once.
    auto error_text = reason->message.substr(c.refusal.size());
    EXPECT_EQ(lines_with("error|" + c.logged + error_text).size(), 1u) << c.logged;
  }
}

}  // namespace
}  // namespace pelorin::stats
