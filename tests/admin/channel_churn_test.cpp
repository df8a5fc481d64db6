// Overlapping toggles, edits, restarts and deletes of one live channel from several
// callers: after every round the file, the registered handle and the runs agree, and
// no sample ever sees two runs of the channel.
#include <array>
#include <atomic>
#include <random>

#include "channel_env.hpp"
#include "harness/log_capture.hpp"
#include "server/channel_start.hpp"

namespace pelorin::admin::test {
namespace {

class ChannelChurnTest : public ChannelAdminEnv {
 protected:
  // The file's entry of the name, if any.
  std::optional<config::StreamConfig> file_entry(const std::string& name) const {
    std::optional<config::StreamConfig> out;
    for (auto& c : channels_records())
      if (c.name == name) {
        EXPECT_FALSE(out) << name << " is in channels.json twice";
        out = c;
      }
    return out;
  }
};

TEST_F(ChannelChurnTest, OverlappingOperationsAgreeAfterEveryRound) {
  const auto supervisors = channel::live_supervisor_count();
  const auto fetchers = channel::live_fetch_task_count();
  register_channel(channel_record("churn"), true);
  write_channels(nlohmann::json::array({channel_json("churn")}));

  // Every 5 ms while the operations run: never a second run of the channel.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> double_runs{0};
  std::thread sampler([&] {
    while (sampling) {
      if (channel::live_supervisor_count() > supervisors + 1) ++double_runs;
      if (channel::live_fetch_task_count() > fetchers + 1) ++double_runs;
      std::this_thread::sleep_for(5ms);
    }
  });

  std::mt19937 rng(40);
  constexpr int kRounds = 30;
  // Replies of 200 per kind of operation: the rounds really changed the channel.
  std::array<std::atomic<int>, 5> done{};
  int disagreements = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int ops = 2 + static_cast<int>(rng() % 2);
    std::vector<std::thread> callers;
    for (int i = 0; i < ops; ++i) {
      const unsigned pick = rng() % 6;
      const unsigned stagger = rng() % 10;
      const bool active = rng() % 2 == 0;
      const std::string status = rng() % 3 == 0 ? "on_request" : "always_active";
      callers.emplace_back([=, this, &done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stagger));
        http::Response r;
        switch (pick) {
          case 0: r = call("POST", "/api/stream/churn/toggle/false"); break;
          case 1: r = call("POST", "/api/stream/churn/toggle/true"); break;
          case 2: {
            auto j = channel_json("churn", active, status);
            j["title"] = "round " + std::to_string(round);
            r = call("PUT", "/api/streams/churn/edit", j.dump());
            break;
          }
          case 3: r = call("DELETE", "/api/streams/churn/delete"); break;
          default: r = call("POST", "/api/streams/churn/restart"); break;
        }
        if (r.status == 200) ++done[std::min(pick, 4u)];
      });
    }
    for (auto& t : callers) t.join();

    // Every reply is in: the file and memory agree at once.
    const auto in_file = file_entry("churn");
    const auto h = handle("churn");
    const bool agree = (in_file.has_value() == (h != nullptr)) && (!h || h->config() == *in_file);
    if (!agree) ++disagreements;
    EXPECT_EQ(in_file.has_value(), h != nullptr) << "registered and listed differ";
    if (h && in_file) {
      EXPECT_EQ(h->config(), *in_file);
    }
    // The runs follow: one for an enabled always-active channel, none for a disabled
    // or deleted one (an enabled on-request channel may hold one it was started with).
    const bool wants_run = h && in_file && in_file->is_active && in_file->status == "always_active";
    const bool may_run = h && in_file && in_file->is_active;
    if (wants_run) {
      EXPECT_TRUE(wait_until([&] { return channel::live_supervisor_count() == supervisors + 1; }, 15s));
    } else if (!may_run) {
      EXPECT_TRUE(wait_until([&] { return channel::live_supervisor_count() == supervisors; }, 15s))
          << "a run is left for a channel that is " << (h ? "disabled" : "deleted");
      EXPECT_TRUE(wait_until([&] { return channel::live_fetch_task_count() == fetchers; }, 15s));
    }
    if (!h) {
      // Deleted: back for the next round.
      auto r = call("POST", "/api/streams/add", channel_json("churn").dump());
      ASSERT_EQ(r.status, 200u) << body_of(r);
      ASSERT_TRUE(wait_until([&] { return running("churn"); }, 15s));
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(double_runs.load(), 0u) << "samples that saw two runs of the channel";
  EXPECT_EQ(disagreements, 0);
  for (std::size_t kind = 0; kind < done.size(); ++kind) EXPECT_GT(done[kind].load(), 0) << "operation kind " << kind;
  std::printf("churn: %d rounds, %d disagreements; 200 replies: %d toggle off, %d toggle on, %d edit, %d delete, "
              "%d restart\n",
              kRounds, disagreements, done[0].load(), done[1].load(), done[2].load(), done[3].load(), done[4].load());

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
