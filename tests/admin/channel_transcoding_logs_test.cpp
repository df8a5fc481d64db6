// The transcoding edit and the channel log listing.
#include "channel_env.hpp"
#include "db/database.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::admin::test {
namespace {

// Covers two parts of the channel API: the PUT that edits transcoding settings and the POST that
// lists log rows. An edit is checked in three places, the definition in memory, the entry in
// channels.json and the rows in the log, and a channel that is running must go on without a
// restart. The log test writes rows straight into the database with a chosen age and reads them
// back through the listing, so the expected rows depend on insertion order and time window.
class ChannelTranscodingTest : public ChannelAdminEnv {
 protected:
  http::Response edit(const std::string& name, const std::string& body) {
    return call("PUT", "/api/streams/" + name + "/edit_transcoding", body);
  }
};

// Has no preset, so the value fast checked later in the file does not come from this body.
const std::string kUpdate =
    R"({"transcode":true,"transcode_settings":{"resolution":"640x360","video_bitrate":800,"audio_codec":"aac"}})";

TEST_F(ChannelTranscodingTest, ChangesOnlyTheTranscodingFields) {
  auto h = register_channel(channel_record("tc"), true);
  const auto gen = h->run->generation();
  auto listed = channel_json("tc");
  // Differs from the title in memory, so writing the whole definition from memory over the entry
  // would be caught by the comparison below.
  listed["title"] = "file title";
  write_channels(nlohmann::json::array({listed, channel_json("tc", false)}));
  auto r = edit("tc", kUpdate);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), "Transcoding settings for stream tc updated");
  EXPECT_FALSE(r.headers.contains("content-type"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running("tc"));
  EXPECT_EQ(h->run->generation(), gen);
  EXPECT_TRUE(h->config().transcode);
  EXPECT_EQ(h->config().transcode_settings.resolution, "640x360");

  auto records = channels_records();
  auto want = config::deserialize_stream_config(listed).value();
  want.transcode = true;
  want.transcode_settings = h->config().transcode_settings;
  EXPECT_EQ(records.at(0), want);
  EXPECT_EQ(records.at(1), channel_record("tc", false)) << "only the first entry changes";
  EXPECT_EQ(records.at(0).transcode_settings.preset, "fast");
  EXPECT_EQ(stream_rows("tc", 2), (std::vector<std::string>{"INFO Editing transcoding for stream",
                                                            "INFO Transcoding settings updated"}));
}

TEST_F(ChannelTranscodingTest, FileShapesAndRefusals) {
  auto h = register_channel(channel_record("tc", false), false);
  // No file: created, then holds the running channel's whole definition.
  auto r = edit("tc", kUpdate);
  EXPECT_EQ(r.status, 200u);
  auto records = channels_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], h->config());
  EXPECT_TRUE(config::validate_stream_config(records[0]).has_value()) << "a later reload must accept it";

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    unsigned status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  const std::vector<Case> cases = {
      {"not registered", "ghost", kUpdate, 404, R"({"message":"Not Found"})"},
      {"settings missing", "tc", R"({"transcode":true})", 400,
       R"({"details":"Request body deserialize error: missing field `transcode_settings`*)"},
      {"wrong type", "tc", R"({"transcode":"yes","transcode_settings":{}})", 400,
       R"({"details":"Request body deserialize error: invalid type: string \"yes\", expected a boolean*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = edit(c.target, c.body);
    EXPECT_EQ(resp.status, c.status);
    expect_reply(body_of(resp), c.reply);
  }
  // The record is written before the channel is looked up, so an unknown name still leaves one
  // row; a body that fails to decode leaves none.
  EXPECT_EQ(stream_rows("ghost", 1), std::vector<std::string>{"INFO Editing transcoding for stream"});
  EXPECT_EQ(stream_rows("tc", 2).size(), 2u) << "a refused body writes no record";

  // An empty file: the edit fails as a whole, memory keeps the settings it had.
  write_channels_text("");
  r = edit("tc", R"({"transcode":false,"transcode_settings":{}})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"));
  EXPECT_TRUE(h->config().transcode);
  EXPECT_EQ(channels_text(), "");
  // Four rows by now: two from the first edit, then the opening INFO of this one and its ERROR.
  EXPECT_TRUE(stream_rows("tc", 4).back().starts_with("ERROR Failed to parse channels.json: "));
}

class ChannelLogsTest : public ChannelAdminEnv {
 protected:
  // The name all lists rows whatever their channel; another name narrows the list to that channel,
  // and an unknown one gives an empty list, not an error.
  nlohmann::json logs(const std::string& name, const std::string& body) {
    auto r = call("POST", "/api/streams/logs/" + name, body);
    EXPECT_EQ(r.status, 200u) << body_of(r);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    return nlohmann::json::parse(body_of(r));
  }
  // Goes past the logging code so that a row's age can be chosen; the ids follow the call order,
  // so the test below has old 1, first 2, other 3 and second 4.
  void insert(const std::string& stream, const std::string& message, std::chrono::hours age) {
    auto done = rt_.block_on(db::execute(
        state_->pool, "INSERT INTO stream_logs (timestamp, stream_name, level, message) VALUES (?, ?, ?, ?)",
        {db::text_value(runtime::rfc3339(std::chrono::system_clock::now() - age)), db::text_value(stream),
         db::text_value("INFO"), db::text_value(message)}));
    ASSERT_TRUE(done.has_value());
  }
};

TEST_F(ChannelLogsTest, WindowPagingAndKeys) {
  insert("cam1", "old", 5h);
  insert("cam1", "first", 0h);
  insert("cam2", "other", 0h);
  insert("cam1", "second", 0h);
  auto all = logs("all", "{}");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["message"], "second");
  auto raw = body_of(call("POST", "/api/streams/logs/cam1", "{}"));
  EXPECT_TRUE(raw.starts_with(R"([{"id":4,"timestamp":")")) << raw;
  EXPECT_NE(raw.find(R"(","message":"second","level":"INFO"},)"), std::string::npos) << raw;

  auto cam1 = logs("cam1", "{}");
  ASSERT_EQ(cam1.size(), 2u);
  EXPECT_EQ(cam1[1]["message"], "first");
  EXPECT_EQ(logs("cam1", R"({"hours":6})").size(), 3u);
  // after_id is exclusive: cam1 has ids 1, 2 and 4 in six hours, and only 4 lies beyond 2. A null
  // after_id counts as absent, unlike a null hours, which is refused below.
  auto after = logs("cam1", R"({"hours":6,"after_id":2})");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["message"], "second");
  EXPECT_EQ(logs("cam1", R"({"after_id":null})").size(), 2u);
  EXPECT_TRUE(logs("cam1", R"({"hours":0})").empty());
  EXPECT_TRUE(logs("nobody", "{}").empty());
  // The largest 64-bit value must not overflow when turned into a start time: it reaches back over
  // all four rows, and the negative one, a start in the future, matches none.
  EXPECT_EQ(logs("all", R"({"hours":9223372036854775807})").size(), 4u);
  EXPECT_TRUE(logs("all", R"({"hours":-9223372036854775807})").empty());

  for (const char* bad : {"", "{\"hours\":null}", "{\"hours\":1.5}", "{\"hours\":1,\"hours\":2}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("POST", "/api/streams/logs/cam1", bad).status, 400u);
  }
}

}  // namespace
}  // namespace pelorin::admin::test
