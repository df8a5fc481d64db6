// GET /api/system_stats as its handler answers: the cached or fallback sample, the
// counts of sessions and channels, and the counters.
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "channel/stream_handle.hpp"
#include "runtime/time_text.hpp"
#include "stats/system_stats_handler.hpp"
#include "stats_test_support.hpp"
#include "viewer/session_store.hpp"

namespace pelorin::stats {
namespace {

using namespace std::chrono_literals;
using testing::StatsTest;

class SystemStatsHandlerTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    auto settings = std::make_shared<config::Settings>();
    settings->buffer_size = 4;
    channel::set_settings_source([settings] { return config::SettingsPtr(settings); });
    viewer::sessions().clear();
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->stream_cache =
        std::make_shared<server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
    st->stats = make_state();
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(1234);
    st->total_outgoing_bytes = std::make_shared<std::atomic<std::uint64_t>>(5678);
    st->start_time = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'789);
    state_ = st;
  }
  void TearDown() override {
    viewer::sessions().clear();
    channel::set_settings_source({});
    StatsTest::TearDown();
  }

  std::string reply_text() {
    auto reply = run(get_system_stats_handler(state_));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");
    return std::string(std::get<http::SharedBody>(reply.body).view());
  }

  void add_channel(const std::string& name, const std::string& status, bool is_active) {
    config::StreamConfig c;
    c.name = name;
    c.status = status;
    c.is_active = is_active;
    c.source_urls = {"hls://127.0.0.1:9/x.m3u8"};
    auto handle = run(channel::StreamHandle::create(c, archive::ArchiveLayout{}));
    state_->streams->insert(name, handle);
  }
  void add_status(const std::string& name, const std::string& connection) {
    auto entry = std::make_shared<channel::StreamCacheEntry>();
    entry->name = name;
    entry->connection_status = connection;
    state_->stream_cache->value[name] = entry;
  }

  std::shared_ptr<server::ServerState> state_;
};

TEST_F(SystemStatsHandlerTest, FallbackBeforeTheFirstSampleWithKeysInOrder) {
  auto before = runtime::unix_millis(std::chrono::system_clock::now());
  auto text = reply_text();
  auto after = runtime::unix_millis(std::chrono::system_clock::now());
  auto j = nlohmann::ordered_json::parse(text);

  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, testing::kSystemStatsKeys);
  std::vector<std::string> counter_keys, traffic_keys;
  for (auto it = j["stats_system"].begin(); it != j["stats_system"].end(); ++it) counter_keys.push_back(it.key());
  for (auto it = j["traffic"].begin(); it != j["traffic"].end(); ++it) traffic_keys.push_back(it.key());
  EXPECT_EQ(counter_keys, (std::vector<std::string>{"cache_update_count", "collection_count", "collection_errors",
                                                    "db_save_count", "db_save_errors", "last_collection_time",
                                                    "last_db_save_time"}));
  EXPECT_EQ(traffic_keys, (std::vector<std::string>{"incoming_rate_mbps", "last_updated", "outgoing_rate_mbps",
                                                    "session_start_time", "total_incoming_bytes",
                                                    "total_outgoing_bytes"}));

  EXPECT_GE(j["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(j["timestamp"].get<std::int64_t>(), after);
  EXPECT_NE(text.find(R"("cpu_usage":0.0,"disk_archive_ops":{},"disk_total":0,"disk_used":0,"memory_total":0,)"
                      R"("memory_used":0,"network_in":0.0,"network_out":0.0,)"),
            std::string::npos)
      << text;
  EXPECT_EQ(j["uptime"], 0);
  EXPECT_EQ(j["stats_system"]["last_db_save_time"], 0);
  EXPECT_NE(text.find(R"("incoming_rate_mbps":0.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("outgoing_rate_mbps":0.0,)"), std::string::npos);
  EXPECT_EQ(j["traffic"]["session_start_time"], "2023-11-14T22:13:20.789Z");
  EXPECT_EQ(j["traffic"]["total_incoming_bytes"], 1234);
  EXPECT_EQ(j["traffic"]["total_outgoing_bytes"], 5678);
  EXPECT_TRUE(runtime::parse_rfc3339(j["traffic"]["last_updated"].get<std::string>()).has_value());
  EXPECT_EQ(lines_with("warning|System stats cache empty, returning fallback").size(), 1u);
}

TEST_F(SystemStatsHandlerTest, CachedSampleAndCounters) {
  SystemStats s;
  s.timestamp = 1'700'000'000'000;
  s.cpu_usage = 12.34f;
  s.memory_total = 17'000'000'000;
  s.memory_used = 1;
  s.disk_total = 2;
  s.disk_used = 3;
  s.network_in = std::numeric_limits<double>::infinity();
  s.network_out = 2.5;
  s.uptime = 3600;
  s.disk_archive_ops = {{"sdb1", 3.0}, {"mapper/vg0-archive", 0.25}};
  state_->stats->cache.sample = s;
  state_->stats->counters.collections = 9;
  state_->stats->counters.cache_updates = 8;
  state_->stats->counters.collection_errors = 1;
  state_->stats->counters.db_saves = 2;
  state_->stats->counters.db_errors = 3;
  state_->stats->counters.last_collection_time = 1'700'000'000'500;
  state_->stats->counters.last_db_save_time = 1'700'000'000'100;

  auto text = reply_text();
  EXPECT_NE(text.find(R"("cpu_usage":12.34000015258789,"disk_archive_ops":{"mapper/vg0-archive":0.25,"sdb1":3.0},)"
                      R"("disk_total":2,"disk_used":3,"memory_total":17000000000,"memory_used":1,)"
                      R"("network_in":null,"network_out":2.5,"stats_system":{"cache_update_count":8,)"
                      R"("collection_count":9,"collection_errors":1,"db_save_count":2,"db_save_errors":3,)"
                      R"("last_collection_time":1700000000500,"last_db_save_time":1700000000100},)"
                      R"("timestamp":1700000000000,"total_streams":0,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("uptime":3600})"), std::string::npos) << text;
  EXPECT_EQ(lines_with("cache empty").size(), 0u);

  state_->stats->cache.sample->cpu_usage = 12.5f;
  EXPECT_NE(reply_text().find(R"("cpu_usage":12.5,)"), std::string::npos);
}

TEST_F(SystemStatsHandlerTest, WhichChannelsAndSessionsCountAsActive) {
  struct Channel {
    std::string name, status;
    bool is_active;
    std::optional<std::string> connection;  // no status record when absent
    bool counted;
  };
  const std::vector<Channel> channels = {
      {"live", "on_request", false, "active", true},
      {"buffer", "on_request", false, "buffering", true},
      {"dial", "on_request", false, "connecting", true},
      {"stopped", "always_active", true, "stopped", false},
      {"failed", "always_active", true, "error", false},
      {"idle", "always_active", true, "inactive", false},
      {"starting", "always_active", true, "starting", true},
      {"blank", "always_active", true, "", true},
      {"paused", "always_active", false, "", false},
      {"demand", "on_request", true, "starting", false},
      {"Active", "on_request", true, "Active", false},
      {"nostatus", "always_active", true, std::nullopt, false},
  };
  for (const auto& c : channels) {
    add_channel(c.name, c.status, c.is_active);
    if (c.connection) add_status(c.name, *c.connection);
  }
  add_status("not-running", "active");

  for (int i = 0; i < 5; ++i) {
    viewer::ViewerSession s;
    s.session_id = "session-" + std::to_string(i);
    s.stream_name = "live";
    s.token = "t";
    s.active = i % 2 == 0;
    viewer::sessions().insert(s);
  }

  auto j = nlohmann::json::parse(reply_text());
  std::size_t expected = 0;
  for (const auto& c : channels) expected += c.counted ? 1 : 0;
  EXPECT_EQ(j["active_streams"], expected);
  EXPECT_EQ(j["total_streams"], channels.size());
  EXPECT_EQ(j["active_sessions"], 3);
}

}  // namespace
}  // namespace pelorin::stats
