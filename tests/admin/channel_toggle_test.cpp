// Enabling and disabling a channel: the decision table, channels.json afterwards,
// the status cache on a stop, and the route's path rules.
#include "channel_env.hpp"

namespace pelorin::admin::test {
namespace {

// Sends enable and disable requests and compares the state around them: the run and its
// generation, the definition in memory, the entry in channels.json, the status cache and the
// channel's log rows. A test registers the channel, writes the file, notes what it will compare,
// and then toggles. Memory and file both end with the new flag when the toggle succeeds on a
// listed channel; when the file cannot be locked or parsed, neither changes.
class ChannelToggleTest : public ChannelAdminEnv {
 protected:
  http::Response toggle(const std::string& name, const std::string& flag) {
    return call("POST", "/api/stream/" + name + "/toggle/" + flag);
  }
};

TEST_F(ChannelToggleTest, DecisionTable) {
  struct Case {
    const char* name;
    bool enabled;
    bool was_active;
    std::string status;
    bool running_before;
    bool running_after;
    // True when the generation must rise by exactly one. It separates a restart from a run left
    // alone, since both are running before and after.
    bool new_run;
  };
  // Enabling starts a new run when memory says inactive, even over a live run, and also for an
  // active on_request channel that is stopped. An active channel already running is left alone,
  // and an active always_active one that is stopped stays stopped. The disable rows all end with
  // no run and start none.
  const std::vector<Case> cases = {
      {"enable inactive stopped", true, false, "always_active", false, true, true},
      {"enable inactive running", true, false, "on_request", true, true, true},
      {"enable active on_request stopped", true, true, "on_request", false, true, true},
      {"enable active on_request running", true, true, "on_request", true, true, false},
      {"enable active always_active running", true, true, "always_active", true, true, false},
      {"enable active always_active stopped", true, true, "always_active", false, false, false},
      {"disable active running", false, true, "always_active", true, false, false},
      // Memory says inactive while a run is live: the disable still stops it.
      {"disable inactive running", false, false, "always_active", true, false, false},
      {"disable inactive stopped", false, false, "on_request", false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tg" + std::to_string(n++);
    // A running channel whose definition reads inactive: started, then its flag cleared in memory.
    auto h = register_channel(channel_record(name, c.was_active || c.running_before, c.status), c.running_before);
    // Row two, for example, registers as active because running_before is true, starts, and then
    // loses the flag, which leaves a live run on a channel that memory calls inactive.
    if (!c.was_active) h->config_tx.send_modify([](config::StreamConfig& cfg) { cfg.is_active = false; });
    write_channels(nlohmann::json::array({channel_json(name, c.was_active, c.status), channel_json("zz", false)}));
    const auto gen = h->run->generation();
    auto r = toggle(name, c.enabled ? "true" : "false");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r), "Stream " + name + " toggled to " + (c.enabled ? "enabled" : "disabled"));
    EXPECT_FALSE(r.headers.contains("content-type"));
    if (c.running_after) {
      EXPECT_TRUE(wait_until([&] { return running(name); }, 5s));
    } else {
      EXPECT_TRUE(wait_until([&] { return settled_stopped(name); }, 5s));
    }
    // Gives a late start or stop time to show. In the always_active stopped row the wait above
    // succeeds at once, so without this pause a start that came slightly later would go unnoticed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(running(name), c.running_after);
    EXPECT_EQ(h->run->generation(), c.new_run ? gen + 1 : gen);
    EXPECT_EQ(h->config().is_active, c.enabled);
    auto records = channels_records();
    EXPECT_EQ(records.at(0).is_active, c.enabled);
    EXPECT_EQ(records.at(1), channel_record("zz", false));
    EXPECT_EQ(stream_rows(name, 1).front(), std::string("INFO Toggling stream to enabled=") +
                                                (c.enabled ? "true" : "false"));
  }
}

TEST_F(ChannelToggleTest, StopChangesTheStatusCacheEntry) {
  register_channel(channel_record("cached"), true);
  write_channels(nlohmann::json::array({channel_json("cached")}));
  {
    auto entry = std::make_shared<channel::StreamCacheEntry>();
    entry->name = "cached";
    entry->is_active = true;
    entry->connection_status = "active";
    entry->uptime = 42;
    entry->title = "kept";
    auto guard = rt_.block_on(state_->stream_cache->lock.write());
    state_->stream_cache->value["cached"] = entry;
  }
  EXPECT_EQ(toggle("cached", "false").status, 200u);
  auto guard = rt_.block_on(state_->stream_cache->lock.read());
  // Refers into the shared map, so it is good only while the read guard is held; its uses all come
  // before the unlock.
  const auto& e = *state_->stream_cache->value.at("cached");
  EXPECT_FALSE(e.is_active);
  EXPECT_EQ(e.connection_status, "inactive");
  EXPECT_EQ(e.uptime, 0);
  EXPECT_EQ(e.title, "kept");
  guard.unlock();
  EXPECT_EQ(stream_rows("cached", 3), (std::vector<std::string>{"INFO Toggling stream to enabled=false",
                                                                "INFO Stopping stream",
                                                                "INFO Stream stopped successfully"}));
}

TEST_F(ChannelToggleTest, PathsFilesAndRefusals) {
  register_channel(channel_record("cam1", false), false);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    unsigned status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  // The flag segment must be exactly true or false; other text falls through the route and gives
  // the general Not Found, while a valid path with an unknown channel gives Stream not found. A
  // wrong method ends as 500.
  const std::vector<Case> cases = {
      {"flag in other case", "POST", "/api/stream/cam1/toggle/True", 404, R"({"message":"Not Found"})"},
      {"flag as number", "POST", "/api/stream/cam1/toggle/1", 404, R"({"message":"Not Found"})"},
      {"get", "GET", "/api/stream/cam1/toggle/true", 500,
       R"({"message":"Internal Server Error: Rejection([MethodNotAllowed*)"},
      {"not registered", "POST", "/api/stream/ghost/toggle/true", 404, R"({"message":"Stream not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    expect_reply(body_of(r), c.reply);
  }
  // No file: created as [], the channel is not in it, and it stays [].
  EXPECT_EQ(toggle("cam1", "false").status, 200u);
  EXPECT_EQ(channels_text(), "[]");
  // An empty file is a parse failure: memory and the run stay as they were.
  write_channels_text("");
  auto r = toggle("cam1", "true");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"));
  EXPECT_FALSE(handle("cam1")->config().is_active);
  EXPECT_EQ(channels_text(), "");
  EXPECT_TRUE(settled_stopped("cam1"));
}

TEST_F(ChannelToggleTest, WaitsForTheFileLockAtMostTwoSeconds) {
  register_channel(channel_record("locked", false), false);
  write_channels(nlohmann::json::array({channel_json("locked", false)}));
  // The test holds the same lock the toggle needs, so the request cannot reach the file and has to
  // run into its time limit; start is taken afterwards so that the measured time covers the
  // request alone.
  auto held = rt_.block_on(lock_.lock());
  const auto start = std::chrono::steady_clock::now();
  auto r = toggle("locked", "true");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(body_of(r), R"({"message":"Internal Server Error: Timeout waiting for file lock"})");
  held.unlock();
  // Nothing changed: neither memory nor the file.
  EXPECT_FALSE(handle("locked")->config().is_active);
  EXPECT_FALSE(channels_records().at(0).is_active);
  EXPECT_TRUE(settled_stopped("locked"));
}

}  // namespace
}  // namespace pelorin::admin::test
