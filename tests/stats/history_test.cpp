// The statistics history: the window and bucket width a request resolves to, and
// the aggregated records read from a real database.
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/time_text.hpp"
#include "stats/history.hpp"
#include "stats_test_support.hpp"

namespace pelorin::stats {
namespace {

using testing::StatsTest;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class HistoryPlanTest : public StatsTest {};

TEST_F(HistoryPlanTest, WindowsWidthsAndRefusals) {
  struct Case {
    std::string name;
    StatsHistoryQuery query;
    // Expected outcome: a refusal text, or the window.
    std::string refusal;
    std::int64_t start = 0, query_start = 0, end = 0;
    std::uint32_t width = 0;
    std::int64_t points = 0;
    std::string warning;  // a warn line this request logs, if any
  };
  auto text = [](std::int64_t ms) { return std::optional<std::string>(std::to_string(ms)); };
  const std::vector<Case> cases = {
      {"empty body: the last 7 days in 900 s buckets", {}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672, ""},
      {"1sec over the default window is capped once",
       {.interval = "1sec"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 12, 50'400,
       "Too many data points (604800) requested for range 604800000ms, adjusting interval from 1s to 12s"},
      {"1sec over one day stays at 1 s",
       {.start_time = text(kNow - kDay), .end_time = text(kNow), .interval = "1sec"}, "", kNow - kDay,
       kNow - kDay, kNow, 1, 86'400,
       "Too many data points (86400) requested for range 86400000ms, adjusting interval from 1s to 1s"},
      {"ten years: 3600 s widened to 6307 s",
       {.start_time = text(kNow - 3650 * kDay)}, "", kNow - 3650 * kDay, kNow - 3650 * kDay, kNow, 6307, 50'001,
       "Too many data points (87600) requested for range 315360000000ms, adjusting interval from 3600s to 6307s"},
      {"999 ms", {.start_time = text(kNow - 999)}, "Time range too small (minimum 1 second)"},
      {"1000 ms", {.start_time = text(kNow - 1000)}, "", kNow - 1000, kNow - 1000, kNow, 5, 0, ""},
      {"ten minutes", {.start_time = text(kNow - 600'000)}, "", kNow - 600'000, kNow - 600'000, kNow, 5, 120, ""},
      {"just over ten minutes", {.start_time = text(kNow - 600'001)}, "", kNow - 600'001, kNow - 600'001, kNow, 30,
       20, ""},
      {"one hour", {.start_time = text(kNow - 3'600'000)}, "", kNow - 3'600'000, kNow - 3'600'000, kNow, 30, 120,
       ""},
      {"one day", {.start_time = text(kNow - kDay)}, "", kNow - kDay, kNow - kDay, kNow, 60, 1440, ""},
      {"seven days and a millisecond", {.start_time = text(kNow - 7 * kDay - 1)}, "", kNow - 7 * kDay - 1,
       kNow - 7 * kDay - 1, kNow, 3600, 168, ""},
      {"equal ends", {.start_time = text(kNow), .end_time = text(kNow)}, "End time must be greater than start time"},
      {"end before start", {.start_time = text(kNow), .end_time = text(kNow - kDay)},
       "End time must be greater than start time"},
      {"RFC 3339 with an offset", {.start_time = "2023-11-14T23:13:19+01:00"}, "", kNow - 1000, kNow - 1000, kNow, 5,
       0, ""},
      {"RFC 3339 with a fraction", {.start_time = "2023-11-14T22:13:19.5Z", .end_time = text(kNow + 1000)}, "",
       kNow - 500, 0, 0, 0, 0, ""},
      {"a word", {.start_time = "yesterday"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid start_time format: yesterday"},
      {"an empty text", {.start_time = ""}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid start_time format: "},
      {"a lone plus", {.start_time = "+"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid start_time format: +"},
      {"plus and minus", {.end_time = "+-5"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid end_time format: +-5"},
      {"2h is no keyword", {.interval = "2h"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid interval: 2h, using auto-detect"},
      {"keywords are case-sensitive", {.interval = "1H"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid interval: 1H, using auto-detect"},
      {"an empty interval", {.interval = ""}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672,
       "Invalid interval: , using auto-detect"},
      {"keyword 4h", {.interval = "4h"}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 14400, 42, ""},
      {"days 0 widens to one day, which changes nothing here", {.days = 0}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow,
       900, 672, ""},
      {"days -5 as well", {.days = -5}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow, 900, 672, ""},
      {"days 1 reaches a later start back", {.start_time = text(kNow - 3'600'000), .days = 1}, "",
       kNow - 3'600'000, kNow - kDay, kNow, 30, 2880, ""},
      {"days 30 keeps the width of the 7-day window", {.days = 30}, "", kNow - 7 * kDay, kNow - 30 * kDay, kNow, 900,
       2880, ""},
      {"an end in the future", {.end_time = text(kNow + kDay)}, "", kNow - 7 * kDay, kNow - 7 * kDay, kNow + kDay,
       3600, 192, ""},
      {"the year 3000 is read, and lies after the end", {.start_time = "3000-01-01T00:00:00Z"},
       "End time must be greater than start time"},
      // Outside values saturate instead of overflowing.
      {"days beyond any calendar", {.days = kMax}, "", kNow - 7 * kDay, kNow - kMax, kNow, 900, 10'248'191'152'060,
       ""},
      {"the whole signed range", {.start_time = text(kMin), .end_time = text(kMax)}, "", kMin, kMin, kMax,
       std::numeric_limits<std::uint32_t>::max(), kMax / 4'294'967'295'000,
       "Too many data points (2562047788015) requested for range 9223372036854775807ms, adjusting interval from "
       "3600s to 4294967295s"},
  };
  for (const auto& c : cases) {
    sink_->clear();
    auto got = plan_history(c.query, kNow);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->start, c.start) << c.name;
    if (c.width == 0) continue;  // only the start was of interest
    EXPECT_EQ(got->query_start, c.query_start) << c.name;
    EXPECT_EQ(got->end, c.end) << c.name;
    EXPECT_EQ(got->width, c.width) << c.name;
    EXPECT_EQ(got->query_points, c.points) << c.name;
    if (!c.warning.empty()) EXPECT_EQ(lines_with("warning|" + c.warning).size(), 1u) << c.name;
    else EXPECT_TRUE(lines_with("warning|").empty()) << c.name << ": " << sink_->lines().front();
  }
}

class HistoryHandlerTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    pool_ = open_pool();
    raw_ = std::make_unique<db::testing::RawDb>(db_path());
  }
  void seed(std::int64_t ts, const std::string& cpu, std::uint64_t mem_total, std::uint64_t mem_used, double in,
            std::int64_t uptime, const std::string& ops) {
    raw_->exec("INSERT INTO system_stats VALUES (" + std::to_string(ts) + ", " + cpu + ", " +
               std::to_string(mem_total) + ", " + std::to_string(mem_used) + ", 1000, 10, " + std::to_string(in) +
               ", 0.0, " + std::to_string(uptime) + ", '" + ops + "')");
  }
  http::Outcome request(StatsHistoryQuery q) { return run(get_system_stats_history_handler(std::move(q), pool_)); }

  db::Pool pool_;
  std::unique_ptr<db::testing::RawDb> raw_;
};

TEST_F(HistoryHandlerTest, BucketsAverageTheirRows) {
  // Minute buckets from the epoch: three rows in 13:00, two in 13:01, one outside.
  const std::int64_t minute = 1'700'000'040'000;  // a multiple of 60,000
  seed(minute + 0, "10.0", 100, 10, 1.0, 5, R"({"sdb1":1.5})");
  seed(minute + 5'000, "10.5", 300, 11, 2.0, 10, R"({"sdb1":1.5})");
  seed(minute + 55'000, "11.0", 200, 13, 3.1234, 15, R"({"sdb1":1.5})");
  seed(minute + 60'000, "50.125", 100, 7, 0.0, 20, R"({"a":"b"})");
  seed(minute + 119'999, "50.125", 100, 8, 0.0, 25, "not json");
  seed(minute + 120'001, "99.0", 100, 7, 0.0, 30, "{}");

  auto reply = request({.start_time = std::to_string(minute), .end_time = std::to_string(minute + 120'000),
                        .interval = "1min"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200u);
  auto body = std::string(std::get<http::SharedBody>(reply->body).view());
  EXPECT_EQ(body,
            R"([{"cpu_usage":10.5,"memory_total":300,"memory_used":11,"disk_total":1000,"disk_used":10,)"
            R"("network_in":2.041,"network_out":0.0,"uptime":15,"timestamp":1700000040000,)"
            R"("disk_archive_ops":{"sdb1":1.5}},)"
            R"({"cpu_usage":50.130001068115234,"memory_total":100,"memory_used":7,"disk_total":1000,"disk_used":10,)"
            R"("network_in":0.0,"network_out":0.0,"uptime":25,"timestamp":1700000100000,"disk_archive_ops":{}}])");
  EXPECT_EQ(lines_with("info|Fetching system stats history: range=1700000040000ms to 1700000160000ms, "
                       "interval=60s, estimated_points=2")
                .size(),
            1u);
  EXPECT_EQ(lines_with("records (0 KB estimated)").size(), 1u);
  EXPECT_EQ(lines_with("info|Query completed in ").size(), 1u);
}

TEST_F(HistoryHandlerTest, EmptyWindowAndUnreadableBucket) {
  auto empty = request({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::get<http::SharedBody>(empty->body).view(), "[]");
  EXPECT_EQ(lines_with("warning|No system stats history records found for range ").size(), 1u);
  EXPECT_EQ(lines_with(", returned 0 records").size(), 1u);

  // A bucket whose averaged column holds only NULL cannot be read.
  auto now = runtime::unix_millis(std::chrono::system_clock::now());
  raw_->exec("INSERT INTO system_stats (timestamp, cpu_usage, memory_total, memory_used, disk_total, disk_used, "
             "network_in, network_out, uptime) VALUES (" +
             std::to_string(now - 60'000) + ", NULL, 1, 1, 1, 1, 0.0, 0.0, 1)");
  auto failed = request({});
  ASSERT_FALSE(failed.has_value());
  const auto* reason = failed.error().find(http::RejectionKind::custom);
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(reason->message.starts_with("Database error: ")) << reason->message;
  EXPECT_EQ(lines_with("error|Failed to fetch system stats history: " + reason->message.substr(16)).size(), 1u);

  raw_->exec("DROP TABLE system_stats");
  auto gone = request({});
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().find(http::RejectionKind::custom)->message.find("no such table: system_stats"),
            std::string::npos);
}

TEST_F(HistoryHandlerTest, RefusalsComeBackAsCustomRejections) {
  auto refused = request({.start_time = "1000", .end_time = "1999"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().find(http::RejectionKind::custom)->message, "Time range too small (minimum 1 second)");
}

TEST(HistoryQueryBody, KeysAndTypes) {
  auto q = runtime::json::read<StatsHistoryQuery>(R"({"start_time":null,"days":3,"interval":"1h","x":[1]})");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_FALSE(q->start_time.has_value());
  EXPECT_EQ(q->days, 3);
  EXPECT_EQ(q->interval, "1h");
  for (const char* bad : {R"({"days":"3"})", R"({"days":1.5})", R"({"start_time":1700000000000})", "", "[1,2,3,4,5]"})
    EXPECT_FALSE(runtime::json::read<StatsHistoryQuery>(bad).has_value()) << bad;
  EXPECT_EQ(runtime::json::read<StatsHistoryQuery>(R"({"days":"3"})").error(),
            "invalid type: string \"3\", expected i64 at line 1 column 11");
}

}  // namespace
}  // namespace pelorin::stats
