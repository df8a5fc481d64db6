// Adding channels through POST /api/streams/add: registration in memory, the start
// of always-active channels, and channels.json afterwards.
#include "channel_env.hpp"

namespace pelorin::admin::test {
namespace {

// Each test posts JSON to the add endpoint through the shared environment, then compares the reply
// with the other traces a request leaves: the registered names, the text of channels.json, the log
// rows and which channels run. The tests seed the file themselves where its earlier content
// matters, because the outcome depends on both the registry and the file.
class ChannelAddTest : public ChannelAdminEnv {};

TEST_F(ChannelAddTest, RepliesAndFileForEachBodyShape) {
  struct Case {
    const char* name;
    std::string existing_file;  // "" = no file
    std::string body;
    unsigned status;
    std::string reply;
    std::vector<std::string> file_names;  // names in channels.json afterwards
    std::vector<std::string> registered;
  };
  auto one = [](const std::string& n, bool active = true, std::string status = "always_active") {
    return channel_json(n, active, std::move(status));
  };
  // The space breaks the name rule, so this entry is refused while a valid neighbour in the same
  // array is still added with status 200.
  auto invalid = one("bad name");
  // The row for "filed" must stay last, because the checks after the loop read the file it leaves
  // behind.
  const std::vector<Case> cases = {
      {"empty array, no file", "", "[]", 200, "Successfully added 0 stream(s)", {}, {}},
      {"one object", "", one("solo").dump(), 200, "Successfully added 1 stream(s)", {"solo"}, {"solo"}},
      {"blank file is an empty list", " \n ", nlohmann::json::array({one("blank")}).dump(), 200,
       "Successfully added 1 stream(s)", {"blank"}, {"blank"}},
      {"same new name twice", "[]", nlohmann::json::array({one("twin"), one("twin")}).dump(), 200,
       "Successfully added 1 stream(s). Errors: Stream 'twin' already exists", {"twin"}, {"twin"}},
      {"one valid one invalid", "[]", nlohmann::json::array({one("good"), invalid}).dump(), 200,
       "Successfully added 1 stream(s). Errors: Stream 'bad name': Stream name must contain only letters (a-z, "
       "A-Z) and numbers (1-9) (_-), no spaces or special characters, and be between 2 and 15 characters long",
       {"good"}, {"good"}},
      {"name already in the file", nlohmann::json::array({one("filed", false)}).dump(2),
       nlohmann::json::array({one("filed")}).dump(), 200, "Successfully added 1 stream(s)", {"filed"}, {"filed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered names carry over between rows, so without this "solo" would still be among the
    // keys when the "blank" row is compared.
    for (const auto& k : state_->streams->keys()) state_->streams->remove(k);
    // Deleting the file first is what makes an empty existing_file mean a missing file, a
    // different case from the row whose file holds only whitespace.
    std::filesystem::remove(channels_path());
    if (!c.existing_file.empty()) write_channels_text(c.existing_file);
    auto r = call("POST", "/api/streams/add", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.reply);
    EXPECT_FALSE(r.headers.contains("content-type"));
    std::vector<std::string> names;
    for (const auto& rec : channels_records()) names.push_back(rec.name);
    EXPECT_EQ(names, c.file_names);
    auto keys = state_->streams->keys();
    // The registry's key order is not part of the expectation, so keys are sorted; a row that
    // registers several names must list them in sorted order. File names above are compared in
    // file order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.registered);
  }
  // The file entry named before the add keeps its own definition.
  EXPECT_FALSE(channels_records().at(0).is_active);
  // "filed" was on disk as inactive and posted as active. It counts as added because it was not
  // registered, but the file step skips it with this warning.
  EXPECT_EQ(stream_rows("filed", 3).back(), "WARN Stream already exists in channels.json, skipping");
}

TEST_F(ChannelAddTest, StartsOnlyActiveAlwaysActiveChannelsAndWritesThePrettyFile) {
  // Only "live1" should start: "lazy" has another start mode, "cased" shows that the mode is
  // matched case-sensitively, and "off" is inactive.
  auto body = nlohmann::json::array(
      {channel_json("live1"), channel_json("lazy", true, "on_request"), channel_json("cased", true, "Always_Active"),
       channel_json("off", false)});
  auto r = call("POST", "/api/streams/add", body.dump());
  ASSERT_EQ(r.status, 200u) << body_of(r);
  EXPECT_EQ(body_of(r), "Successfully added 4 stream(s)");
  ASSERT_TRUE(wait_until([&] { return running("live1"); }, 5s));
  // Once "live1" is up, this pause gives a wrongly started neighbour time to show itself before
  // the idle checks.
  std::this_thread::sleep_for(300ms);
  for (const char* idle : {"lazy", "cased", "off"}) EXPECT_TRUE(settled_stopped(idle)) << idle;
  EXPECT_EQ(handle("live1")->run->generation(), 1u);

  // The expected text goes through the same parser and serializer as the product code, so a
  // changed layout would pass the equality check; the literal prefix after it pins indentation and
  // field order.
  std::vector<config::StreamConfig> want;
  for (const auto& j : body) want.push_back(config::deserialize_stream_config(j).value());
  EXPECT_EQ(channels_text(), config::serialize_stream_configs(want));
  EXPECT_TRUE(channels_text().starts_with("[\n  {\n    \"name\": \"live1\",\n    \"title\": \"Title live1\",\n"));
  EXPECT_EQ(stream_rows("live1", 2), (std::vector<std::string>{"INFO Stream registered",
                                                               "INFO Started always_active stream"}));
  EXPECT_EQ(stream_rows("all", 1), (std::vector<std::string>{"INFO Successfully added 4 stream(s)"}));
}

TEST_F(ChannelAddTest, RefusalsAndWhatTheyLeave) {
  // Occupies the name before any request, so the first case meets a duplicate in the registry
  // while the file is still an empty list.
  register_channel(channel_record("taken", false), false);
  write_channels_text("[]");
  struct Case {
    const char* name;
    std::string body;
    std::vector<http::HeaderField> headers;
    unsigned status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  // The one-letter name is below the minimum of two, and the emptied source_urls does not appear
  // in the first case's full reply: only the name is reported.
  auto invalid = channel_json("x");
  invalid["source_urls"] = nlohmann::json::array();
  auto missing = channel_json("nosrc");
  missing.erase("title");
  // A batch with nothing added gives 400 when one of its errors is an existing name, but 500 when
  // the entries are merely invalid.
  const std::vector<Case> cases = {
      {"all rejected, one already exists", nlohmann::json::array({channel_json("taken"), invalid}).dump(), {}, 400,
       R"({"message":"Stream 'taken' already exists; Stream 'x': Stream name must contain only letters (a-z, A-Z) and numbers (1-9) (_-), no spaces or special characters, and be between 2 and 15 characters long"})"},
      {"all rejected, only invalid", nlohmann::json::array({invalid}).dump(), {}, 500,
       R"({"message":"Internal Server Error: Stream 'x': Stream name must contain only letters*)"},
      {"array element unreadable", nlohmann::json::array({channel_json("fine"), missing}).dump(), {}, 500,
       R"({"message":"Internal Server Error: Failed to parse stream configs: missing field `title`*)"},
      {"object unreadable", missing.dump(), {}, 500,
       R"({"message":"Internal Server Error: Failed to parse stream config: missing field `title`*)"},
      {"not json", "{", {}, 400, R"({"details":"Request body deserialize error: *)"},
      {"not a json content type", channel_json("typed").dump(), {{"content-type", "text/plain"}}, 500,
       R"x({"message":"Internal Server Error: Rejection([UnsupportedMediaType*)x"},
  };
  // State is not reset between these cases, so the checks after the loop cover all of them
  // together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/streams/add", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    expect_reply(body_of(r), c.reply);
  }
  // Nothing registered, file rewritten but empty; an unreadable element registers nothing.
  EXPECT_EQ(state_->streams->keys(), std::vector<std::string>{"taken"});
  EXPECT_EQ(channels_text(), "[]");
  EXPECT_TRUE(settled_stopped("taken"));
  // The first row belongs to the first case, the only one that posts "taken", so that case has to
  // stay at the top of the table.
  auto all = stream_rows("all", 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].starts_with("ERROR Failed to add streams: Stream 'taken' already exists; ")) << all[0];
}

TEST_F(ChannelAddTest, FileFailureKeepsTheRegisteredChannelsRunning) {
  // Valid JSON of the wrong shape: an object where a list is expected, so reading the file fails
  // after the channel has been registered.
  write_channels_text("{\"not\": \"a list\"}");
  auto r = call("POST", "/api/streams/add", channel_json("orphan").dump());
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"))
      << body_of(r);
  // The 500 does not undo the registration: the channel still starts, and the unreadable file
  // keeps its text unchanged.
  EXPECT_TRUE(wait_until([&] { return running("orphan"); }, 5s));
  EXPECT_EQ(channels_text(), "{\"not\": \"a list\"}");
  auto all = stream_rows("all", 1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("ERROR Failed to parse channels.json: ")) << all[0];
}

TEST_F(ChannelAddTest, ConcurrentAddsOfOneNameLeaveOneEntryAndOneRun) {
  write_channels_text("[]");
  // Taken before the threads start, so the later check counts only supervisors added by this test.
  const auto base = channel::live_supervisor_count();
  std::vector<std::thread> callers;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = call("POST", "/api/streams/add", channel_json("race").dump());
      // Compares the whole reply, so a response that also carries errors is not counted. The
      // counter is atomic because four threads may increment it.
      if (body_of(r) == "Successfully added 1 stream(s)") ++accepted;
    });
  }
  // The threads use locals by reference, so they must finish before the counter is read and the
  // test returns.
  for (auto& t : callers) t.join();
  EXPECT_EQ(accepted.load(), 1);
  ASSERT_TRUE(wait_until([&] { return running("race"); }, 5s));
  // Leaves time for a second supervisor from a losing request to appear; checking at once could
  // miss it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(channel::live_supervisor_count(), base + 1);
  EXPECT_EQ(channels_records().size(), 1u);
}

}  // namespace
}  // namespace pelorin::admin::test
