// Restart of one channel, restart of all, the reload route, and applying a
// channel list text to the running channels.
#include "channel_env.hpp"

namespace pelorin::admin::test {
namespace {

// Checks what happens to handles and supervisors when the channel list is read again. A restart
// puts a new handle in the map and stops the old one, while applying a list leaves a run alone if
// the change does not call for a stop or start. Tests therefore keep old handles, generations and
// a supervisor count taken at their start, and compare against these. Since runs begin and end on
// their own time, a test first waits for the expected state and then sleeps briefly, so that a
// surplus start or stop can still show up.
class ChannelRestartTest : public ChannelAdminEnv {
 protected:
  // Calls the apply step directly with the given text, so channels.json plays no part and an error
  // comes back as plain text, without a status or JSON around it.
  std::expected<void, std::string> apply(const std::string& text) {
    return rt_.block_on(apply_channels_json(admin(), text));
  }
  std::vector<std::string> registered() const {
    // Sorted so that expectations do not depend on the order in which the map returns its keys.
    auto keys = state_->streams->keys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

TEST_F(ChannelRestartTest, RestartGivesAFreshHandleAndOneRun) {
  // Taken before anything is registered, so later counts are read as a difference from it.
  const auto base = channel::live_supervisor_count();
  // Holding the pointer keeps the replaced handle alive, so its stop signal can still be read
  // after the map has dropped it.
  auto old = register_channel(channel_record("cam1"), true);
  write_channels(nlohmann::json::array({channel_json("cam1")}));
  auto r = call("POST", "/api/streams/cam1/restart");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), "Stream cam1 restarted");
  EXPECT_FALSE(r.headers.contains("content-type"));
  auto fresh = handle("cam1");
  // Compares pointers: a restart must put another object in the map, not start the old one again.
  ASSERT_NE(fresh, old);
  EXPECT_TRUE(wait_until([&] { return running("cam1"); }, 5s));
  std::this_thread::sleep_for(300ms);
  // The old handle was told to stop: never two supervisors on one channel.
  EXPECT_TRUE(old->stop_rx.borrow());
  // Base plus one means that the new run has started and the old one has really ended, not merely
  // been told to.
  EXPECT_EQ(channel::live_supervisor_count(), base + 1);
  EXPECT_EQ(stream_rows("cam1", 3),
            (std::vector<std::string>{"INFO Restarting stream", "INFO Started stream", "INFO Stream restarted successfully"}));
}

TEST_F(ChannelRestartTest, RestartEdgeCases) {
  // Registered in memory but left out of the file. Restart looks the channel up in the file, so
  // this one gets a 404 and must keep its handle.
  register_channel(channel_record("keep"), false);
  auto kept = handle("keep");
  auto lazy = channel_json("lazy", true, "on_request");
  // An edit with no sources is refused, but a restart takes the record as the file has it.
  auto empty_sources = channel_json("nosrc", true, "on_request", {});
  auto archived = channel_json("arch", false);
  write_channels(nlohmann::json::array({lazy, empty_sources, archived, channel_json("..", false)}));
  // Left-over recordings of a channel whose archive is off; the restart is expected to clear them
  // away.
  std::filesystem::create_directories(archive_a_.path() / "arch" / "2026");

  struct Case {
    const char* name;
    std::string target;
    unsigned status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"not in the file", "keep", 404, R"({"message":"Not Found"})"},
      {"on_request registers idle", "lazy", 200, "Stream lazy restarted"},
      {"records validation would refuse", "nosrc", 200, "Stream nosrc restarted"},
      {"inactive with archive off", "arch", 200, "Stream arch restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/streams/" + c.target + "/restart");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.reply);
  }
  EXPECT_EQ(handle("keep"), kept);
  // Both are registered with the stop signal set and no supervisor, because on_request does not
  // start by itself.
  EXPECT_TRUE(settled_stopped("lazy"));
  EXPECT_TRUE(settled_stopped("nosrc"));
  EXPECT_FALSE(std::filesystem::exists(archive_a_.path() / "arch"));
  // A record whose name breaks the channel-name rule never becomes a folder path.
  auto r = call("POST", "/api/streams/../restart");
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Validation failed: Stream name must contain only letters)"))
      << body_of(r);
  EXPECT_EQ(handle(".."), nullptr);
  // An archive root joined with ".." is the folder above it, so a removal there would have taken
  // this root along.
  EXPECT_TRUE(std::filesystem::exists(archive_a_.path()));
  // No file: created as [], and nothing is found in it.
  std::filesystem::remove(channels_path());
  EXPECT_EQ(call("POST", "/api/streams/lazy/restart").status, 404u);
  EXPECT_EQ(channels_text(), "[]");
  // A GET on this POST route is answered with 500, not 405.
  EXPECT_EQ(call("GET", "/api/streams/lazy/restart").status, 500u);
}

TEST_F(ChannelRestartTest, RestartAllRebuildsFromTheFile) {
  const auto base = channel::live_supervisor_count();
  auto gone = register_channel(channel_record("gone"), true);
  auto old = register_channel(channel_record("cam1"), true);
  // A file that does not parse stops nothing.
  write_channels_text("{");
  auto r = call("POST", "/api/restart_streams");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"));
  EXPECT_TRUE(running("gone"));
  EXPECT_TRUE(running("cam1"));

  // Five records give three channels. "dup" is listed twice, inactive and then active, and the
  // later entry wins, so it must run; "bad/name" is skipped without failing the rest.
  write_channels(nlohmann::json::array({channel_json("cam1"), channel_json("idle", true, "on_request"),
                                        channel_json("dup", false), channel_json("dup"),
                                        channel_json("bad/name")}));
  r = call("POST", "/api/restart_streams");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), "All streams restarted successfully");
  EXPECT_EQ(registered(), (std::vector<std::string>{"cam1", "dup", "idle"}));
  EXPECT_TRUE(wait_until([&] { return running("cam1") && running("dup"); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(gone->stop_rx.borrow());
  EXPECT_TRUE(old->stop_rx.borrow());
  EXPECT_NE(handle("cam1"), old);
  // Two runs remain, cam1 and dup: idle waits for a request, and the earlier runs of gone and cam1
  // have ended.
  EXPECT_EQ(channel::live_supervisor_count(), base + 2);
  // Rows that concern the whole server are stored under the name "all". There is one only, so the
  // failed attempt above left none there.
  EXPECT_EQ(stream_rows("all", 1), std::vector<std::string>{"INFO All streams restarted successfully"});

  write_channels_text("[]");
  EXPECT_EQ(call("POST", "/api/restart_streams").status, 200u);
  // An empty list is valid, unlike the broken text earlier, and removes every channel.
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(wait_until([&] { return channel::live_supervisor_count() == base; }, 10s));
}

TEST_F(ChannelRestartTest, ApplyOutcomesPerChannel) {
  const auto base = channel::live_supervisor_count();
  // The names tell the outcome expected of each channel. Five run at first; revive is registered
  // inactive and idle.
  register_channel(channel_record("same"), true);
  register_channel(channel_record("title"), true);
  register_channel(channel_record("stop"), true);
  register_channel(channel_record("status"), true);
  register_channel(channel_record("revive", false), false);
  register_channel(channel_record("dropped"), true);
  // Equal generations later prove that the run went on without a break, which running() alone
  // cannot show.
  const auto same_gen = handle("same")->run->generation();
  auto retitled = channel_json("title");
  retitled["title"] = "new title";
  retitled["active_source_index"] = 0;
  // Of the five runs, stop, status and dropped end, while revive and fresh begin: 5 - 3 + 2 = 4.
  // lazy is new but on_request, so it adds none.
  auto list = nlohmann::json::array({channel_json("same"), retitled, channel_json("stop", false),
                                     channel_json("status", true, "on_request"), channel_json("revive"),
                                     channel_json("fresh"), channel_json("lazy", true, "on_request")});
  ASSERT_TRUE(apply(list.dump(2)).has_value());
  EXPECT_EQ(registered(), (std::vector<std::string>{"fresh", "lazy", "revive", "same", "status", "stop", "title"}));
  EXPECT_TRUE(wait_until([&] { return running("revive") && running("fresh"); }, 5s));
  EXPECT_TRUE(wait_until([&] { return settled_stopped("stop") && settled_stopped("status"); }, 5s));
  // The dropped channel's run ends on its own time once it is out of the map.
  EXPECT_TRUE(wait_until([&] { return channel::live_supervisor_count() == base + 4; }, 10s));
  // The count can pass through four while stops and starts are still under way, so it is read
  // again after a pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running("same"));
  EXPECT_EQ(handle("same")->run->generation(), same_gen);
  EXPECT_EQ(handle("title")->config().title, "new title");
  EXPECT_TRUE(settled_stopped("lazy"));
  EXPECT_EQ(channel::live_supervisor_count(), base + 4);

  // Needs a channel with at least one row, since back() on an empty vector is undefined.
  auto last = [&](const std::string& name) { return stream_rows(name, 1).back(); };
  // The row is written even though nothing in this record differs.
  EXPECT_EQ(last("same"), "INFO Updated config without restart");
  EXPECT_EQ(last("title"), "INFO Updated config without restart");
  EXPECT_EQ(last("stop"), "INFO Stopped stream due to config change");
  EXPECT_EQ(last("status"), "INFO Stopped stream due to config change");
  EXPECT_EQ(last("revive"), "INFO Restarted stream due to critical config change");
  EXPECT_EQ(last("fresh"), "INFO Started new always_active stream");
  EXPECT_EQ(last("dropped"), "INFO Removed stream (no longer present in channels.json)");
  // A new on_request channel is registered without a log row.
  EXPECT_TRUE(stream_rows("lazy").empty());

  // Re-applying the same text changes nothing.
  ASSERT_TRUE(apply(list.dump()).has_value());
  // The second apply got the list without indentation, so the text differs in layout while the
  // records are equal.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(channel::live_supervisor_count(), base + 4);
  // White space only empties the server.
  ASSERT_TRUE(apply(" \n\t").has_value());
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(wait_until([&] { return channel::live_supervisor_count() == base; }, 10s));
}

TEST_F(ChannelRestartTest, ApplyFailuresChangeNothing) {
  register_channel(channel_record("first"), true);
  // Taken after the channel is running, so a stop and restart during a failed apply would change
  // it.
  const auto gen = handle("first")->run->generation();
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // prefix
  };
  // In the first list, "first" is valid and set inactive, so working record by record would have
  // stopped it before "second" failed. In the next, the faulty twin comes before a good one of the
  // same name, which must not hide it. Neither of the other two texts lists "first", so a partial
  // apply could also have dropped it.
  const std::vector<Case> cases = {
      {"second has no sources",
       nlohmann::json::array({channel_json("first", false), channel_json("second", true, "always_active", {})}).dump(),
       "Validation failed for stream second: Source URLs cannot be empty"},
      {"duplicate names are both validated",
       nlohmann::json::array({channel_json("twin", true, "always_active", {"ftp://x"}), channel_json("twin")}).dump(),
       "Validation failed for stream twin: Invalid source URL at index 0: 'ftp://x'."},
      {"not a list", "{}", "Failed to parse channels.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.text);
    // Must stop the test here, because error() on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  EXPECT_EQ(registered(), std::vector<std::string>{"first"});
  EXPECT_TRUE(running("first"));
  EXPECT_TRUE(handle("first")->config().is_active);
  EXPECT_EQ(handle("first")->run->generation(), gen);
  // The failure is logged under the faulty channel's name although that channel was never
  // registered.
  EXPECT_EQ(stream_rows("second", 1), std::vector<std::string>{"ERROR Validation failed: Source URLs cannot be empty"});

  // Through the reload route: a validation failure is a 400, a parse failure a 500.
  write_channels(nlohmann::json::array({channel_json("first"), channel_json("second", true, "always_active", {})}));
  auto r = call("GET", "/api/reload_config");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body_of(r), R"({"message":"Validation failed for stream second: Source URLs cannot be empty"})");
  write_channels_text("{");
  r = call("GET", "/api/reload_config");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"));
  EXPECT_EQ(call("POST", "/api/reload_config").status, 500u);
  write_channels(nlohmann::json::array({channel_json("first"), channel_json("later", true, "on_request")}));
  r = call("GET", "/api/reload_config");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), "Configuration reloaded successfully");
  // "later" was not registered before, so its handle shows that the reload took effect; as
  // on_request it starts no run.
  EXPECT_NE(handle("later"), nullptr);
  EXPECT_EQ(stream_rows("all", 1), std::vector<std::string>{"INFO Configuration reloaded successfully"});
}

// HEAD asks for headers only: on the reload route it is refused and runs nothing,
// however often it comes; the GET that follows still reloads.
TEST_F(ChannelRestartTest, HeadOfTheReloadRouteNeverReloads) {
  // on_request keeps the channels idle, so the test looks at registration alone.
  write_channels(nlohmann::json::array({channel_json("first", true, "on_request")}));
  ASSERT_EQ(call("GET", "/api/reload_config").status, 200u);
  ASSERT_NE(handle("first"), nullptr);
  const auto before = registered();
  // The file now holds one channel more than memory, so any reload would show at once as a handle
  // for "later".
  write_channels(nlohmann::json::array({channel_json("first", true, "on_request"), channel_json("later", true, "on_request")}));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = call("HEAD", "/api/reload_config");
    EXPECT_EQ(r.status, 405u);
    // HTTP requires a 405 reply to name the allowed methods in this header.
    EXPECT_EQ(r.headers.get("allow").value_or(""), "GET");
    EXPECT_EQ(registered(), before);
    EXPECT_EQ(handle("later"), nullptr);
  }
  // Shows that the file was ready to be loaded all along, so it was the refused HEAD that kept
  // "later" out.
  auto r = call("GET", "/api/reload_config");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(handle("later"), nullptr);
  // HEAD of a route that only reads is still answered as its GET.
  EXPECT_EQ(call("HEAD", "/api/streams").status, call("GET", "/api/streams").status);
}

TEST_F(ChannelRestartTest, LoadBalancedClusterLeavesStartsToAssignments) {
  // Set before the list is applied, because the apply step decides by cluster mode whether it may
  // start a channel.
  settings([](config::Settings& s) {
    s.cluster_enabled = true;
    s.cluster_mode = "load_balancing";
  });
  // Going from inactive to active is the change that starts "revive" in the test of outcomes
  // above; in this mode it must not.
  register_channel(channel_record("changed", false), false);
  ASSERT_TRUE(apply(nlohmann::json::array({channel_json("changed"), channel_json("fresh")}).dump()).has_value());
  // Both channels may read as stopped straight away, so only waiting can show that no start
  // follows.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(settled_stopped("changed"));
  EXPECT_TRUE(settled_stopped("fresh"));
  // The log says "Stopped" although this channel was idle; a channel new to the server gets the
  // "Registered" text instead.
  EXPECT_EQ(stream_rows("changed", 1).back(),
            "INFO Stopped stream (cluster load_balancing; start controlled by assignments)");
  EXPECT_EQ(stream_rows("fresh", 1).back(),
            "INFO Registered always_active stream (cluster load_balancing; start controlled by assignments)");
}

}  // namespace
}  // namespace pelorin::admin::test
