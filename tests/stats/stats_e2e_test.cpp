// The system statistics and log listings of the real binary: stored samples, the
// current figures, the history's buckets and refusals, and the three log routes.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "harness/harness.hpp"
#include "runtime/time_text.hpp"
#include "stats_test_support.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kT0 = 1'577'836'800'000;  // 2020-01-01T00:00:00Z
constexpr int kSeededRows = 720;                  // one hour, every 5 s

std::string ago(std::chrono::nanoseconds d) { return runtime::rfc3339(std::chrono::system_clock::now() - d); }

class StatsE2e : public ::testing::Test {
 protected:
  void start() {
    auto settings = server.base_settings();
    // The seeded rows are from 2020: the retention run at start must keep them.
    settings["log_rotation_stats"] = 36500;
    server.write_settings(settings);
    server.start();
    ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
    auto ok = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "test-password"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto set = ok.header("set-cookie").value_or("");
    cookie = set.substr(0, set.find(';'));
  }
  HttpResponse admin(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt,
                     std::optional<std::string> content_type = "application/json", bool logged_in = true) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = server.admin_url(path);
    req.body = std::move(body);
    // Without a type of its own, curl would send its form type; an empty value removes the header.
    if (req.body) req.headers.emplace_back("Content-Type", content_type.value_or(""));
    if (logged_in) req.headers.emplace_back("Cookie", cookie);
    return http_request(req);
  }
  nlohmann::json listed(std::string_view path, const std::string& body = "{}") {
    auto r = admin("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    return r.status == 200 ? r.json() : nlohmann::json::array();
  }

  ServerProcess server;
  std::string cookie;
};

TEST_F(StatsE2e, SamplesAreStoredEveryFiveSecondsAndReported) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start());
  SqliteReader db(server.db_path());
  ASSERT_TRUE(eventually([&] { return db.count("system_stats") >= 3; }, 30s)) << server.output();

  auto rows = db.query("SELECT timestamp, cpu_usage, memory_total, memory_used, disk_total, uptime, disk_archive_ops "
                       "FROM system_stats ORDER BY timestamp");
  ASSERT_GE(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    if (i > 0) {
      auto gap = std::stoll(*row["timestamp"]) - std::stoll(*rows[i - 1]["timestamp"]);
      EXPECT_GE(gap, 3'500) << "rows " << i - 1 << " and " << i;
      EXPECT_LE(gap, 6'500) << "rows " << i - 1 << " and " << i;
    }
    EXPECT_GT(std::stoull(*row["memory_total"]), 0u);
    EXPECT_LE(std::stoull(*row["memory_used"]), std::stoull(*row["memory_total"]));
    EXPECT_GT(std::stoull(*row["disk_total"]), 0u);
    EXPECT_GE(std::stod(*row["cpu_usage"]), 0.0);
    EXPECT_LE(std::stod(*row["cpu_usage"]), 100.0);
    // The archive folder lies on a mount of this run, so its device is listed.
    auto ops = nlohmann::json::parse(row["disk_archive_ops"].value_or("null"));
    ASSERT_TRUE(ops.is_object()) << *row["disk_archive_ops"];
    EXPECT_EQ(ops.size(), 1u) << *row["disk_archive_ops"];
    for (const auto& [device, rate] : ops.items()) EXPECT_TRUE(rate.is_number()) << device;
  }

  auto now = runtime::unix_millis(std::chrono::system_clock::now());
  auto reply = admin("GET", "/api/system_stats");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  auto j = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, stats::testing::kSystemStatsKeys);
  EXPECT_NEAR(static_cast<double>(j["timestamp"].get<std::int64_t>()), static_cast<double>(now), 3000);
  EXPECT_GT(j["memory_total"].get<std::uint64_t>(), 0u);
  EXPECT_GE(j["uptime"].get<std::int64_t>(), 9);
  EXPECT_EQ(j["total_streams"], 0);
  EXPECT_EQ(j["active_streams"], 0);
  EXPECT_GE(j["stats_system"]["collection_count"].get<std::uint64_t>(), 10u);
  EXPECT_GE(j["stats_system"]["db_save_count"].get<std::uint64_t>(), 3u);
  EXPECT_EQ(j["stats_system"]["collection_errors"], 0);
  EXPECT_EQ(j["stats_system"]["db_save_errors"], 0);
  EXPECT_NE(reply.body.find(R"("traffic":{"incoming_rate_mbps":0.0,"last_updated":")"), std::string::npos);
  EXPECT_TRUE(j["disk_archive_ops"].is_object());

  auto anonymous = admin("GET", "/api/system_stats", std::nullopt, std::nullopt, false);
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.body, R"({"message":"Redirect to login"})");
  EXPECT_TRUE(server.wait_for_log("Stats system status: collections="));
  EXPECT_TRUE(server.wait_for_log("Starting stats collection system with separate tasks"));
}

TEST_F(StatsE2e, HistoryBucketsAndRefusals) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start());
  {
    // An hour of 2020: cpu cycles 0..9, memory_used counts the rows, uptime grows by 5.
    db::testing::RawDb seed(server.db_path().string());
    seed.exec("BEGIN");
    for (int i = 0; i < kSeededRows; ++i)
      seed.exec("INSERT INTO system_stats VALUES (" + std::to_string(kT0 + 5'000LL * i) + ", " +
                std::to_string(i % 10) + ", 1000, " + std::to_string(i) + ", 5000, 100, 0.5, 0.25, " +
                std::to_string(5 * i) + ", '{\"sda1\":" + std::to_string(i % 3) + ".0}')");
    seed.exec("COMMIT");
  }
  auto buckets_of = [](std::int64_t width_ms, std::int64_t from, std::int64_t to) {
    std::set<std::int64_t> out;
    for (int i = 0; i < kSeededRows; ++i) {
      std::int64_t ts = kT0 + 5'000LL * i;
      if (ts >= from && ts <= to) out.insert(ts / width_ms * width_ms);
    }
    return std::vector<std::int64_t>(out.begin(), out.end());
  };
  const std::string hour = R"("start_time":"2020-01-01T00:00:00Z","end_time":"2020-01-01T00:59:59.999Z")";
  const std::int64_t hour_end = kT0 + 3'599'999;

  struct Case {
    std::string name;
    std::string body;
    std::vector<std::int64_t> buckets;  // expected bucket starts of a success
  };
  const std::vector<Case> cases = {
      {"5min keyword over the seeded hour", "{" + hour + R"(,"interval":"5min"})", buckets_of(300'000, kT0, hour_end)},
      {"milliseconds as decimal text",
       R"({"start_time":"1577836800000","end_time":"1577840399999","interval":"5min"})",
       buckets_of(300'000, kT0, hour_end)},
      {"an offset is converted to UTC",
       R"({"start_time":"2020-01-01T01:00:00+01:00","end_time":"2020-01-01T01:59:59.999+01:00","interval":"15min"})",
       buckets_of(900'000, kT0, hour_end)},
      {"keywords are case-sensitive: 1H gives the automatic 30 s", "{" + hour + R"(,"interval":"1H"})",
       buckets_of(30'000, kT0, hour_end)},
      {"ten minutes: 5 s buckets, both ends inclusive", R"({"start_time":"1577836800000","end_time":"1577837400000"})",
       buckets_of(5'000, kT0, kT0 + 600'000)},
      {"1sec over ten minutes stays under the point cap",
       R"({"start_time":"1577836800000","end_time":"1577837400000","interval":"1sec"})",
       buckets_of(1'000, kT0, kT0 + 600'000)},
      {"ten years: 3600 s widened to 6307 s",
       R"({"start_time":")" + std::to_string(hour_end - 3650LL * 86'400'000) + R"(","end_time":")" +
           std::to_string(hour_end) + R"("})",
       buckets_of(6'307'000, kT0, hour_end)},
      {"days reaches a late start back; the width stays the one of the short window",
       R"({"start_time":")" + std::to_string(kT0 + 3'000'000) + R"(","end_time":")" + std::to_string(hour_end) +
           R"(","days":4000})",
       buckets_of(5'000, kT0, hour_end)},
      {"a window without rows", R"({"start_time":"2019-01-01T00:00:00Z","end_time":"2019-01-02T00:00:00Z"})", {}},
  };
  for (const auto& c : cases) {
    auto r = admin("POST", "/api/system_stats_history", c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto list = nlohmann::ordered_json::parse(r.body);
    std::vector<std::int64_t> got;
    for (const auto& rec : list) got.push_back(rec["timestamp"].get<std::int64_t>());
    EXPECT_EQ(got, c.buckets) << c.name;
  }

  // The records of one run, key by key: 60 rows in each 5-minute bucket.
  auto five = nlohmann::ordered_json::parse(
      admin("POST", "/api/system_stats_history", "{" + hour + R"(,"interval":"5min"})").body);
  ASSERT_EQ(five.size(), 12u);
  for (std::size_t k = 0; k < five.size(); ++k) {
    const auto& rec = five[k];
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage", "memory_total", "memory_used", "disk_total", "disk_used",
                                              "network_in", "network_out", "uptime", "timestamp",
                                              "disk_archive_ops"}));
    EXPECT_EQ(rec["cpu_usage"], 4.5);
    EXPECT_EQ(rec["memory_total"], 1000);
    EXPECT_EQ(rec["memory_used"], 60 * k + 29);  // the average 60k + 29.5, cut
    EXPECT_EQ(rec["uptime"], 5 * (60 * k + 59));
    EXPECT_EQ(rec["network_in"], 0.5);
    ASSERT_EQ(rec["disk_archive_ops"].size(), 1u);
    EXPECT_TRUE(rec["disk_archive_ops"]["sda1"].is_number());
  }

  struct Refusal {
    std::string name;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    bool logged_in;
    int status;
    std::string reply;
  };
  const std::vector<Refusal> refusals = {
      {"999 ms", R"({"start_time":"1577836800000","end_time":"1577836800999"})", "application/json", true, 500,
       R"j({"message":"Internal Server Error: Time range too small (minimum 1 second)"})j"},
      {"equal ends", R"({"start_time":"1577836800000","end_time":"2020-01-01T00:00:00Z"})", "application/json", true,
       500, R"({"message":"Internal Server Error: End time must be greater than start time"})"},
      {"end before start", R"({"start_time":"2020-01-02T00:00:00Z","end_time":"2020-01-01T00:00:00Z"})",
       "application/json", true, 500,
       R"({"message":"Internal Server Error: End time must be greater than start time"})"},
      {"days as a string", R"({"days":"3"})", "application/json", true, 400,
       R"({"details":"Request body deserialize error: invalid type: string \"3\", expected i64 at line 1 column 11",)"
       R"("message":"Invalid JSON body"})"},
      {"days with a fraction", R"({"days":1.5})", "application/json", true, 400,
       R"({"details":"Request body deserialize error: invalid type: floating point `1.5`, expected i64 at line 1 )"
       R"(column 11","message":"Invalid JSON body"})"},
      {"a time as a number", R"({"start_time":1577836800000})", "application/json", true, 400,
       R"({"details":"Request body deserialize error: invalid type: integer `1577836800000`, expected a string at )"
       R"(line 1 column 27","message":"Invalid JSON body"})"},
      {"an empty body", "", std::nullopt, true, 400,
       R"({"details":"Request body deserialize error: EOF while parsing a value at line 1 column 0",)"
       R"("message":"Invalid JSON body"})"},
      {"not logged in", "{}", "application/json", false, 302, R"({"message":"Redirect to login"})"},
  };
  for (const auto& c : refusals) {
    auto r = admin("POST", "/api/system_stats_history", c.body, c.content_type, c.logged_in);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Without a Content-Type the body is read as JSON; a text one is refused.
  EXPECT_EQ(admin("POST", "/api/system_stats_history", R"({"start_time":"2019-01-01T00:00:00Z","end_time":"2019-01-02T00:00:00Z"})",
                  std::nullopt)
                .body,
            "[]");
  EXPECT_NE(admin("POST", "/api/system_stats_history", "{}", "text/plain").status, 200);
  EXPECT_TRUE(server.wait_for_log("Invalid interval: 1H, using auto-detect"));
  EXPECT_TRUE(server.wait_for_log("adjusting interval from 3600s to 6307s"));
}

TEST_F(StatsE2e, LogListingsNewestFirstWithTheirLimits) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start());
  SqliteReader db(server.db_path());
  // Real rows: the start-up line and this test's login.
  ASSERT_TRUE(eventually([&] { return db.count("system_logs", "message = 'Admin login successful from IP 127.0.0.1'") == 1; },
                         10s));
  {
    db::testing::RawDb seed(server.db_path().string());
    seed.exec("INSERT INTO system_logs (timestamp, message, level) VALUES ('" + ago(30min) +
              "', 'seeded half an hour ago', 'NOTICE'), ('" + ago(2h) + "', 'seeded two hours ago', 'INFO')");
    seed.exec("INSERT INTO client_requests (timestamp, ip, user_agent, stream_name, token) VALUES ('" + ago(20min) +
              "', '192.0.2.7', 'VLC/3.0', 'news', 'tok-1'), ('" + ago(10min) +
              "', '198.51.100.2', NULL, 'sport', NULL), ('" + ago(5min) + "', '192.0.2.7', NULL, 'news', 'tok-2')");
    seed.exec("INSERT INTO client_responses (timestamp, session_id, stream_name, response_code, allowed_sessions) "
              "VALUES ('" + ago(4min) + "', 'sess-a', 'news', 200, 3), ('" + ago(3min) +
              "', 'sess-b', 'news', 403, 1)");
  }

  auto system = listed("/api/system/logs");
  std::vector<std::string> messages, stamps;
  for (const auto& e : system) {
    messages.push_back(e["message"]);
    stamps.push_back(e["timestamp"]);
    EXPECT_EQ(e["source"], "system_logs");
  }
  EXPECT_TRUE(std::is_sorted(stamps.rbegin(), stamps.rend())) << system.dump(1);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Server state initialized"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Admin login successful from IP 127.0.0.1"), messages.end());
  EXPECT_EQ(messages.back(), "seeded half an hour ago");  // the oldest within the hour
  EXPECT_EQ(system.back()["level"], "NOTICE");
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "seeded two hours ago"), messages.end());
  EXPECT_EQ(listed("/api/system/logs", R"({"hours":3})").back()["message"], "seeded two hours ago");
  std::int64_t newest_id = 0;
  for (const auto& e : system) newest_id = std::max(newest_id, e["id"].get<std::int64_t>());
  for (const auto& e : listed("/api/system/logs", R"({"after_id":)" + std::to_string(newest_id) + "}"))
    EXPECT_GT(e["id"].get<std::int64_t>(), newest_id);
  EXPECT_EQ(listed("/api/system/logs", R"({"hours":-1})"), nlohmann::json::array());

  auto requests = listed("/api/client_requests/logs/all");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["message"], "Request from 192.0.2.7 for stream news with token tok-2");
  EXPECT_EQ(requests[1]["message"], "Request from 198.51.100.2 for stream sport");
  EXPECT_EQ(requests[2]["message"], "Request from 192.0.2.7 for stream news with token tok-1 (User-Agent: VLC/3.0)");
  EXPECT_EQ(requests[2]["level"], "INFO");
  EXPECT_EQ(requests[2]["source"], "client_requests");
  EXPECT_EQ(listed("/api/client_requests/logs/192.0.2.7").size(), 2u);
  EXPECT_EQ(listed("/api/client_requests/logs/ALL"), nlohmann::json::array());

  auto responses = listed("/api/client_responses/logs/all");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]["message"], "Response for session sess-b on stream news with code 403 (allowed_sessions: 1)");
  EXPECT_EQ(responses[0]["level"], "WARN");
  EXPECT_EQ(responses[1]["level"], "INFO");
  EXPECT_EQ(responses[1]["source"], "client_responses");
  EXPECT_EQ(listed("/api/client_responses/logs/sess-a").size(), 1u);

  // More than a thousand rows in the window: the thousand newest.
  {
    db::testing::RawDb seed(server.db_path().string());
    seed.exec("BEGIN");
    auto base = std::chrono::system_clock::now() - 50min;
    for (int i = 0; i < 1100; ++i)
      seed.exec("INSERT INTO client_requests (timestamp, ip, stream_name) VALUES ('" +
                runtime::rfc3339(base + std::chrono::seconds(i)) + "', '203.0.113.1', 'bulk-" + std::to_string(i) +
                "')");
    seed.exec("COMMIT");
  }
  auto bulk = listed("/api/client_requests/logs/203.0.113.1");
  ASSERT_EQ(bulk.size(), 1000u);
  EXPECT_EQ(bulk.front()["message"], "Request from 203.0.113.1 for stream bulk-1099");
  EXPECT_EQ(bulk.back()["message"], "Request from 203.0.113.1 for stream bulk-100");

  // Refusals of the body and of the session filter.
  auto no_hours = admin("POST", "/api/system/logs", R"({"hours":null})");
  EXPECT_EQ(no_hours.status, 400);
  EXPECT_EQ(no_hours.json()["message"], "Invalid JSON body");
  EXPECT_EQ(admin("POST", "/api/client_responses/logs/all", "").status, 400);
  EXPECT_EQ(admin("POST", "/api/client_requests/logs/all", "{}", "application/json", false).status, 302);
  EXPECT_EQ(admin("POST", "/api/client_requests/logs/", "{}").status, 404);
}

}  // namespace
}  // namespace pelorin::test
