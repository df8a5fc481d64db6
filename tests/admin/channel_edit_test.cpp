// Reading and replacing a running channel's definition: GET config and PUT edit,
// the start/stop decision, renames, the archive switch and channels.json.
#include "channel_env.hpp"

namespace pelorin::admin::test {
namespace {

// Sends definitions through the admin routes and checks each edit from several sides: the reply,
// the handle in memory, the text of channels.json and the log rows. Tests register a channel and
// write the file as two separate steps, so the two can be made to disagree on purpose. An edit
// changes the registered handle in place, which is why a handle or generation taken before the
// request can still be compared afterwards. Starts, stops and log rows settle on their own time,
// so those checks poll before they assert.
class ChannelEditTest : public ChannelAdminEnv {
 protected:
  // The name in the path and the name in the body are separate arguments, so a test can make them
  // differ. A body that must be malformed text goes through call() or serve() instead.
  http::Response edit(const std::string& path_name, const nlohmann::json& body) {
    return call("PUT", "/api/streams/" + path_name + "/edit", body.dump());
  }
};

TEST_F(ChannelEditTest, GetConfigShowsTheInMemoryDefinition) {
  auto cfg = channel_record("cam1");
  register_channel(cfg, false);
  // With an empty list in the file, a 200 can only be answered from the registered handle.
  write_channels(nlohmann::json::array());
  auto r = call("GET", "/api/streams/cam1/config");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  // Compared as raw text, so key order and the explicit nulls are fixed too. channel_json supplies
  // seven of the twelve keys; the other five are filled in when the record is deserialized.
  EXPECT_EQ(body_of(r),
            R"({"name":"cam1","title":"Title cam1","source_urls":["hls://127.0.0.1:9/live/index.m3u8"],)"
            R"("active_source_index":0,"is_active":true,"status":"always_active","enable_archive":false,)"
            R"("archive_proxy_source":false,"archive_duration_hours":null,"transcode":false,"transcode_settings":{)"
            R"("resolution":null,"video_codec":null,"video_bitrate":null,"frame_rate":null,"transcode_video_only":null,)"
            R"("audio_codec":null,"audio_bitrate":null,"transcode_audio_only":null,"audio_tracks":null,"preset":null,)"
            R"("gop_size":null,"custom_options":null},"cluster_node":null})");
  auto missing = call("GET", "/api/streams/nope/config");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(body_of(missing), R"({"message":"Stream not found"})");
}

TEST_F(ChannelEditTest, StartStopDecisionFollowsActiveAndStatus) {
  // One edit from a start state to a next state. start_running is separate from start_active
  // because an active on_request channel may be idle.
  struct Case {
    const char* name;
    bool start_active;
    std::string start_status;
    bool start_running;
    bool next_active;
    std::string next_status;
    bool runs_after;
    bool new_run;             // a fresh run (generation moved on)
    std::string last_record;  // the channel's last log record
  };
  // Being active is not enough to run: "activate on_request" ends active but idle, and its last
  // row is "Stopping stream" although nothing was running. Only always_active together with active
  // starts a run.
  const std::vector<Case> cases = {
      {"only sources change", true, "always_active", true, true, "always_active", true, false,
       "INFO Stream updated successfully"},
      {"deactivate", true, "always_active", true, false, "always_active", false, false, "INFO Stopping stream"},
      {"on_request to always_active", true, "on_request", false, true, "always_active", true, true,
       "INFO Starting stream as always_active"},
      {"activate on_request", false, "on_request", false, true, "on_request", false, false, "INFO Stopping stream"},
      {"reactivate always_active", false, "always_active", false, true, "always_active", true, true,
       "INFO Starting stream as always_active"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own channel, ed0 to ed4, so log rows and generations of one case cannot
    // leak into the next.
    const std::string name = "ed" + std::to_string(n++);
    auto h = register_channel(channel_record(name, c.start_active, c.start_status), c.start_running);
    // The edited channel is second in the file, so the check on the records shows that it is
    // replaced at its place and its neighbour is kept.
    write_channels(nlohmann::json::array({channel_json("other"), channel_json(name, c.start_active, c.start_status)}));
    const auto gen = h->run->generation();
    // The second source makes the definition differ in every case, even where active and status
    // stay the same.
    auto next = channel_json(name, c.next_active, c.next_status, {kDeadSource, "hls://127.0.0.1:9/b.m3u8"});
    auto r = edit(name, next);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r), "Stream " + name + " updated");
    EXPECT_FALSE(r.headers.contains("content-type"));
    if (c.runs_after) {
      EXPECT_TRUE(wait_until([&] { return running(name); }, 5s));
    } else {
      EXPECT_TRUE(wait_until([&] { return settled_stopped(name); }, 5s));
    }
    // A channel that was already running or stopped passes the wait above at once. The pause gives
    // an unwanted restart time to show in the generation.
    std::this_thread::sleep_for(200ms);
    // A fresh run adds exactly one: a generation of 1 before the edit must read 2 after it, and a
    // second start would make it 3.
    EXPECT_EQ(h->run->generation(), c.new_run ? gen + 1 : gen);
    EXPECT_EQ(h->config(), config::deserialize_stream_config(next).value());
    auto records = channels_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "other");
    EXPECT_EQ(records[1], config::deserialize_stream_config(next).value());
    // stream_rows gives up after 150 polls and returns what it has, possibly fewer than three
    // rows. Hence the check for emptiness before front() and back(), which are undefined on an
    // empty vector.
    auto rows = stream_rows(name, 3);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "INFO Editing stream");
    EXPECT_EQ(rows.back(), c.last_record);
  }
}

TEST_F(ChannelEditTest, RenamesAndFileShapes) {
  register_channel(channel_record("cam1", false), false);
  // A body naming another channel than the path: refused with 400 before anything
  // changes, whether that name is taken or free. The channel keeps its name in
  // memory, in the file and in the status listing.
  const std::string before = nlohmann::json::array({channel_json("cam1", false), channel_json("cam2", false)}).dump(2);
  // cam2 is already listed in the file and cam9 is not; neither is registered in memory.
  for (const std::string other : {"cam2", "cam9"}) {
    SCOPED_TRACE(other);
    write_channels_text(before);
    auto r = edit("cam1", channel_json(other, false));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r), nlohmann::json({{"message", "Validation failed: the body names stream '" + other +
                                                          "' but the path names 'cam1'; a stream cannot be renamed"}})
                              .dump());
    EXPECT_EQ(handle("cam1")->config(), channel_record("cam1", false));
    EXPECT_EQ(channels_text(), before);
    EXPECT_EQ(nlohmann::json::parse(body_of(call("GET", "/api/streams/cam1/config")))["name"], "cam1");
  }

  // Too many audio tracks: refused with 400, nothing written.
  auto crowded = channel_json("cam1", false);
  crowded["transcode_settings"] = {{"audio_tracks", nlohmann::json::array()}};
  // The loop runs one past the bound: with a maximum of 32, i goes from 0 to 32 and gives 33
  // tracks.
  for (std::size_t i = 0; i <= config::kMaxAudioTracks; ++i)
    crowded["transcode_settings"]["audio_tracks"].push_back(
        {{"source_index", i}, {"language", "eng"}, {"codec", "aac"}, {"bitrate", 128}});
  write_channels_text(before);
  auto r = edit("cam1", crowded);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body_of(r), R"({"message":"Invalid audio tracks: 33 given, at most 32 are allowed"})");
  EXPECT_EQ(channels_text(), before);
  // Erasing index 32 removes the last track and leaves 32, so the same body now sits exactly on
  // the limit.
  crowded["transcode_settings"]["audio_tracks"].erase(config::kMaxAudioTracks);
  EXPECT_EQ(edit("cam1", crowded).status, 200u) << "the bound itself passes";

  // Missing from the file: appended. Missing file: created, then holds only it.
  // Listed twice: only the first entry changes.
  write_channels(nlohmann::json::array({channel_json("cam2", false)}));
  EXPECT_EQ(edit("cam1", channel_json("cam1", false)).status, 200u);
  EXPECT_EQ(channels_records().back().name, "cam1");
  std::filesystem::remove(channels_path());
  EXPECT_EQ(edit("cam1", channel_json("cam1", false)).status, 200u);
  // The expected text comes from the serializer itself, so the layout of the new file is compared
  // as well as its record.
  EXPECT_EQ(channels_text(), config::serialize_stream_configs({channel_record("cam1", false)}));
  auto twice = channel_json("cam1", false);
  twice["title"] = "second";
  write_channels(nlohmann::json::array({channel_json("cam1", false), twice}));
  auto titled = channel_json("cam1", false);
  titled["title"] = "edited";
  EXPECT_EQ(edit("cam1", titled).status, 200u);
  const auto records = channels_records();
  EXPECT_EQ(records.at(0).title, "edited");
  EXPECT_EQ(records.at(1).title, "second");
}

TEST_F(ChannelEditTest, RefusalsAndTheirTraces) {
  register_channel(channel_record("cam1", false), false);
  write_channels(nlohmann::json::array({channel_json("cam1", false)}));
  struct Case {
    const char* name;
    std::string path_name;
    std::string body;
    unsigned status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  // This body breaks two rules, since its name also differs from the path. The expected reply
  // quotes the name rule, so that check comes before the one on renames.
  auto bad_name = channel_json("b@d", false);
  // An explicit {} gives an empty source list; leaving the argument out would give kDeadSource.
  auto no_sources = channel_json("cam1", false, "always_active", {});
  auto missing_key = channel_json("cam1", false);
  missing_key.erase("status");
  const std::vector<Case> cases = {
      {"not registered", "ghost", channel_json("ghost").dump(), 404, R"({"message":"Not Found"})"},
      {"invalid name", "cam1", bad_name.dump(), 500,
       R"({"message":"Internal Server Error: Stream name must contain only letters*)"},
      {"no sources", "cam1", no_sources.dump(), 500,
       R"({"message":"Internal Server Error: Source URLs cannot be empty"})"},
      {"missing key", "cam1", missing_key.dump(), 400,
       R"({"details":"Request body deserialize error: missing field `status`*)"},
  };
  // All cases run in a row against one channel, and its state is checked once after the loop, so a
  // change leaked by any refusal would surface there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PUT", "/api/streams/" + c.path_name + "/edit", c.body);
    EXPECT_EQ(r.status, c.status);
    expect_reply(body_of(r), c.reply);
  }
  // The row is written before the channel is looked up, so even an unregistered name leaves a
  // trace.
  EXPECT_EQ(stream_rows("ghost", 1), std::vector<std::string>{"INFO Editing stream"});
  // Two refused edits give two rows each, "Editing stream" and then the error, all under the
  // path's name, even when the body says b@d. The body with the missing key is refused while
  // decoding and is expected to add none.
  auto rows = stream_rows("cam1", 4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[1].starts_with("ERROR Validation failed: Stream name must contain only letters")) << rows[1];
  EXPECT_EQ(rows[3], "ERROR Validation failed: Source URLs cannot be empty");
  EXPECT_EQ(handle("cam1")->config(), channel_record("cam1", false));
  EXPECT_EQ(channels_records(), std::vector<config::StreamConfig>{channel_record("cam1", false)});

  // An unreadable file: the edit fails as a whole, memory and file stay as they were.
  write_channels_text("");
  auto titled = channel_json("cam1", false);
  // The title differs from the registered "Title cam1", so a change made in memory before the file
  // step failed would be seen.
  titled["title"] = "in memory";
  auto r = edit("cam1", titled);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"));
  EXPECT_EQ(handle("cam1")->config().title, "Title cam1");
  EXPECT_EQ(channels_text(), "");
  // No session: the login redirect, before the body is looked at.
  auto anon = serve("PUT", "/api/streams/cam1/edit", "{");
  // The body is broken JSON, so a redirect instead of a decoding error shows that the session is
  // checked first.
  EXPECT_EQ(anon.status, 302u);
}

TEST_F(ChannelEditTest, ArchiveSwitchCreatesAndRemovesTheChannelFolders) {
  auto cfg = channel_record("arch", false);
  cfg.enable_archive = true;
  auto h = register_channel(cfg, false);
  write_channels(nlohmann::json::array());
  // The manager picks one of the two archive roots. The test asks which one instead of assuming
  // it.
  const auto root = std::filesystem::path(h->archive_manager->manager.archive_paths().at(
      h->archive_manager->manager.path_index()));
  ASSERT_TRUE(std::filesystem::is_directory(root / "arch"));
  // Folders are made under both roots, so switching off has to clear each of them and not just the
  // one in use.
  std::filesystem::create_directories(archive_b_.path() / "arch" / "2026");
  std::filesystem::create_directories(archive_a_.path() / "arch" / "2026");
  ASSERT_TRUE(std::filesystem::is_directory(dir_.path() / "indexes" / "arch"));

  auto off = channel_json("arch", false);
  EXPECT_EQ(edit("arch", off).status, 200u);
  EXPECT_FALSE(std::filesystem::exists(archive_a_.path() / "arch"));
  EXPECT_FALSE(std::filesystem::exists(archive_b_.path() / "arch"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "indexes" / "arch"));
  EXPECT_FALSE(archive::pts_mapping("arch").has_value());
  EXPECT_FALSE(h->archive_manager->manager.enabled());

  auto on = channel_json("arch", false);
  on["enable_archive"] = true;
  EXPECT_EQ(edit("arch", on).status, 200u);
  // root was worked out before the switch-off, so the archive is expected to come back under the
  // same root.
  EXPECT_TRUE(std::filesystem::is_directory(root / "arch"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "indexes" / "arch"));
  EXPECT_TRUE(archive::pts_mapping("arch").has_value());
  // Other rows may lie between these two, so they are searched for by text; their order is not
  // checked.
  auto rows = stream_rows("arch", 6);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "INFO Archive state updated: enabled=false"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "INFO Archive state updated: enabled=true"), rows.end());
}

}  // namespace
}  // namespace pelorin::admin::test
