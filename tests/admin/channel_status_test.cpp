// The channel status listing and the in-memory definitions listing.
#include "admin/channel_status.hpp"
#include "channel_env.hpp"

namespace pelorin::admin::test {
namespace {

// Exercises the two channel listings over GET: /api/broadcast_status, whose rows follow
// channels.json, and /api/streams, which shows the definitions held in memory. A status row is
// joined from three places: the file's entry picks the channel and its position, the registered
// handle supplies live numbers and segments, and an entry in stream_cache replaces part of them.
// The status tests therefore register channels and fill handles and cache first, then write the
// file, then send the request.
class ChannelStatusTest : public ChannelAdminEnv {
 protected:
  // Adds the segments one after another in the order given, so a list such as {11, 5} reaches the
  // cache out of sequence and the listing can be checked for keeping that arrival order.
  void put_segments(const std::shared_ptr<channel::StreamHandle>& h, const std::vector<std::int64_t>& orders) {
    for (auto o : orders) {
      config::Segment s;
      s.name = "seg" + std::to_string(o) + ".ts";
      s.order = o;
      s.duration_ms = 2000;
      rt_.block_on(h->processed_cache->add_segment(std::move(s)));
    }
  }
  nlohmann::json status() {
    auto r = call("GET", "/api/broadcast_status");
    EXPECT_EQ(r.status, 200u) << body_of(r);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    return nlohmann::json::parse(body_of(r));
  }
};

TEST(MissingOrders, GapRule) {
  struct Case {
    std::vector<std::int64_t> orders;
    std::vector<std::int64_t> gaps;
  };
  // A gap is a whole number strictly between the smallest and largest order that is not in the
  // list. {5, 7, 8, 11} gives 6, 9 and 10; {11, 5} shows that the input need not be sorted, {3, 3,
  // 5} that a repeat adds nothing, and one order or none leaves no gaps.
  const std::vector<Case> cases = {
      {{5, 7, 8, 11}, {6, 9, 10}}, {{11, 5}, {6, 7, 8, 9, 10}}, {{4}, {}}, {{}, {}},
      {{3, 3, 5}, {4}},            {{-2, 1}, {-1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::missing_orders(c.orders, 1000), c.gaps);
  // Far apart: only the smallest 1000, found without walking the whole span.
  auto capped = channel::missing_orders({0, 4'000'000'000'000'000'000LL}, channel::kMaxReportedGaps);
  ASSERT_EQ(capped.size(), 1000u);
  EXPECT_EQ(capped.front(), 1);
  EXPECT_EQ(capped.back(), 1000);
}

TEST_F(ChannelStatusTest, FileOrderLiveValuesAndCachedEntries) {
  auto fresh = register_channel(channel_record("fresh"), false);
  auto cached = register_channel(channel_record("cached"), false);
  register_channel(channel_record("unlisted"), false);
  put_segments(fresh, {5, 7, 8, 11});
  put_segments(cached, {11, 5});
  channel::StreamStats live;
  live.viewers = 3;
  live.incoming_traffic = 100;
  live.outgoing_traffic = 50;
  live.total_uptime = 7;
  live.bitrate_kbps = 1500.5;
  fresh->stream_stats_tx.send(live);
  cached->stream_stats_tx.send(live);
  channel::StreamInfo info{"1280x720", "h264", "aac", {"eng"}, {"128k"}, "25"};
  cached->stream_info_tx.send(info);
  {
    auto e = std::make_shared<channel::StreamCacheEntry>();
    e->name = "cached";
    e->is_active = true;
    e->status = "always_active";
    e->title = "cached title";
    e->incoming_traffic = 999;
    e->outgoing_traffic = 4000;
    e->connection_status = "active";
    e->uptime_start = std::chrono::system_clock::now() - 90s;
    e->total_uptime = 12345;
    e->buffer_duration = 6.0;
    e->segment_timestamps = {{5, 1700000000}};
    e->audio_tracks = {"kept"};
    // The guard lives to the end of this block, so the write lock is free again before the request
    // that needs the entry.
    auto guard = rt_.block_on(state_->stream_cache->lock.write());
    state_->stream_cache->value["cached"] = e;
  }
  auto archived = channel_json("cached");
  archived["enable_archive"] = true;
  // ghost is in the file but not registered and gets no row; unlisted is registered but not in the
  // file and gets none either. fresh stands twice and gets two rows, so four entries make three
  // rows.
  write_channels(nlohmann::json::array({channel_json("fresh"), channel_json("ghost"), archived, channel_json("fresh")}));

  auto list = status();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "fresh");
  EXPECT_EQ(list[1]["name"], "cached");
  EXPECT_EQ(list[2]["name"], "fresh");
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  // nlohmann orders keys itself: compare the raw text for the record order.
  auto raw = body_of(call("GET", "/api/broadcast_status"));
  EXPECT_TRUE(raw.starts_with(
      R"([{"name":"fresh","is_active":true,"viewers":3,"incoming_traffic":100,"outgoing_traffic":50,)"
      R"("bitrate_kbps":1500.5,"audio_tracks":[],"status":"always_active","buffer_duration":0.0,)"
      R"("connection_status":"inactive","stream_info":null,"uptime":0,"uptime_start":null,"total_uptime":7,)"
      R"("source_count":1,"active_source_index":0,"title":"Title fresh","transcode":false,"segment_count":4,)"
      R"("segment_timestamps":{},"segments":[5,7,8,11],"gaps":[6,9,10],"buffer_size":30,)"
      R"("enable_archive":false,"archive_proxy_source":false},)"))
      << raw;
  EXPECT_EQ(keys.size(), 25u);

  // With a cache entry, viewers and bitrate still come from the live stats (3 and 1500.5), while
  // traffic, total uptime, title and audio tracks come from the entry: 999 instead of 100, 12345
  // instead of 7.
  const auto& c = list[1];
  EXPECT_EQ(c["viewers"], 3);
  EXPECT_EQ(c["incoming_traffic"], 999);
  EXPECT_EQ(c["outgoing_traffic"], 4000);
  EXPECT_EQ(c["bitrate_kbps"], 1500.5);
  EXPECT_EQ(c["audio_tracks"], nlohmann::json::array({"kept"}));
  EXPECT_EQ(c["stream_info"]["resolution"], "1280x720");
  // Derived from uptime_start, set 90 seconds back; one second either way allows for the time the
  // test itself takes.
  EXPECT_NEAR(c["uptime"].get<std::int64_t>(), 90, 1);
  EXPECT_EQ(c["total_uptime"], 12345);
  EXPECT_EQ(c["connection_status"], "active");
  EXPECT_EQ(c["title"], "cached title");
  EXPECT_EQ(c["segments"], nlohmann::json::array({11, 5}));
  EXPECT_EQ(c["gaps"], nlohmann::json::array({6, 7, 8, 9, 10}));
  EXPECT_EQ(c["segment_count"], 2);
  EXPECT_EQ(c["segment_timestamps"], nlohmann::json({{"5", 1700000000}}));
  EXPECT_EQ(c["enable_archive"], true);
  EXPECT_TRUE(c["uptime_start"].get<std::string>().ends_with("Z"));
}

TEST_F(ChannelStatusTest, FileStatesAndRefusals) {
  register_channel(channel_record("cam1"), false);
  struct Case {
    const char* name;
    std::optional<std::string> file;
    unsigned status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  const std::vector<Case> cases = {
      {"white space", " \n", 200, "[]"},
      {"empty list", "[]", 200, "[]"},
      {"missing", std::nullopt, 500, R"({"message":"Internal Server Error: Failed to read channels.json: *)"},
      {"an object", "{}", 500, R"({"message":"Internal Server Error: Failed to parse channels.json: *)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote, since the missing row depends on there being no file;
    // remove does not fail when there is none.
    std::filesystem::remove(channels_path());
    if (c.file) write_channels_text(*c.file);
    auto r = call("GET", "/api/broadcast_status");
    EXPECT_EQ(r.status, c.status);
    expect_reply(body_of(r), c.reply);
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(channels_path())) << "the listing never creates the file";
    }
  }
  auto anon = serve("GET", "/api/broadcast_status");
  EXPECT_EQ(anon.status, 302u);
}

TEST_F(ChannelStatusTest, DefinitionsListingShowsMemory) {
  auto empty = call("GET", "/api/streams");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(body_of(empty), "[]");
  for (const char* n : {"aa", "bb", "cc"}) register_channel(channel_record(n), false);
  // No channels.json is written in this test, so the new title can come from memory alone.
  handle("bb")->config_tx.send_modify([](config::StreamConfig& c) { c.title = "changed"; });
  auto r = call("GET", "/api/streams");
  auto list = nlohmann::json::parse(body_of(r));
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, std::string> titles;
  for (const auto& e : list) titles[e["name"]] = e["title"];
  EXPECT_EQ(titles["bb"], "changed");
  for (const char* n : {"aa", "bb", "cc"})
    EXPECT_EQ(stream_rows(n, 1), std::vector<std::string>{"DEBUG Added config for stream"}) << n;
}

}  // namespace
}  // namespace pelorin::admin::test
