// Quick toggles, edits and restarts of one live channel from several callers
// at once end with exactly one run and no task left behind.
#include <random>

#include "channel_env.hpp"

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

}  // namespace
}  // namespace pelorin::admin::test
