// Quick toggles, edits and restarts of one live channel from several callers
// at once end with exactly one run and no task left behind.
#include <random>

#include "channel_env.hpp"
#include "harness/log_capture.hpp"
#include "server/channel_start.hpp"

namespace pelorin::admin::test {
namespace {

class ChannelChurnTest : public ChannelAdminEnv {};

TEST_F(ChannelChurnTest, ManyQuickChangesEndWithOneRun) {
  const auto supervisors = channel::live_supervisor_count();
  const auto fetchers = channel::live_fetch_task_count();
  register_channel(channel_record("churn"), true);
  write_channels(nlohmann::json::array({channel_json("churn")}));

  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 12; ++i) {
      switch (rng() % 5) {
        case 0: call("POST", "/api/stream/churn/toggle/false"); break;
        case 1: call("POST", "/api/stream/churn/toggle/true"); break;
        case 2: call("PUT", "/api/streams/churn/edit", channel_json("churn", rng() % 2 == 0).dump()); break;
        case 3: call("PUT", "/api/streams/churn/edit", channel_json("churn", true, "on_request").dump()); break;
        default: call("POST", "/api/streams/churn/restart"); break;
      }
    }
  };
  std::vector<std::thread> callers;
  for (unsigned s = 1; s <= 3; ++s) callers.emplace_back(worker, s);
  for (auto& t : callers) t.join();

  // Settle on an always-active, enabled definition: exactly one run remains.
  auto r = call("PUT", "/api/streams/churn/edit", channel_json("churn").dump());
  ASSERT_EQ(r.status, 200u) << body_of(r);
  r = call("POST", "/api/stream/churn/toggle/true");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  ASSERT_TRUE(wait_until([&] { return running("churn"); }, 15s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running("churn"));
  EXPECT_EQ(channel::live_supervisor_count(), supervisors + 1);
  EXPECT_EQ(channel::live_fetch_task_count(), fetchers + 1);
  EXPECT_EQ(state_->streams->keys(), std::vector<std::string>{"churn"});
  EXPECT_EQ(channels_records(), std::vector<config::StreamConfig>{channel_record("churn")});

  // Disabled at the end: no supervisor and no fetcher is left.
  EXPECT_EQ(call("POST", "/api/stream/churn/toggle/false").status, 200u);
  EXPECT_TRUE(wait_until([&] { return settled_stopped("churn"); }, 15s));
  EXPECT_TRUE(wait_until([&] { return channel::live_supervisor_count() == supervisors; }, 10s));
  EXPECT_TRUE(wait_until([&] { return channel::live_fetch_task_count() == fetchers; }, 10s));
}

// Start-up reads channels.json before it registers what it read: a channel the admin API
// registered in between keeps that newer handle (and its run), while a name the file
// lists twice still ends with the later definition.
TEST_F(ChannelChurnTest, StartupLoadKeepsChannelsTheAdminApiRegisteredMeanwhile) {
  auto titled = [](const std::string& name, const std::string& title) {
    auto j = channel_json(name, false);
    j["title"] = title;
    return j;
  };
  write_channels(nlohmann::json::array(
      {titled("kept", "from file"), titled("dup", "first"), titled("dup", "second"), titled("fresh", "from file")}));
  auto newer = channel_record("kept");
  newer.title = "from admin";
  auto admin_handle = register_channel(newer, true);

  pelorin::test::CapturedLogs logs;
  auto loaded = rt_.block_on(server::start_channels(state_, channels_path().string(), ctx_.settings()));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(handle("kept"), admin_handle);
  EXPECT_EQ(handle("kept")->config().title, "from admin");
  EXPECT_TRUE(running("kept"));
  EXPECT_EQ(handle("dup")->config().title, "second");
  EXPECT_EQ(handle("fresh")->config().title, "from file");
  EXPECT_EQ(logs.count("Stream kept was changed through the admin API while channels.json loaded"), 1u);
  EXPECT_EQ(logs.count("Stream dup is defined more than once in channels.json"), 1u);
  EXPECT_EQ(stream_rows("dup", 2), (std::vector<std::string>{"INFO Stream registered", "INFO Stream registered"}));
  EXPECT_EQ(stream_rows("fresh", 1), std::vector<std::string>{"INFO Stream registered"});
}

}  // namespace
}  // namespace pelorin::admin::test
