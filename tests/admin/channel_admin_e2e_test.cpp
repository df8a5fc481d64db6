// The channel routes of the real binary with a logged-in administrator and a live
// ffmpeg source: each route's reply, channels.json afterwards, and how many runs
// of the channel the server holds (read from its supervisor log lines).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

// A whole channel record as channels.json holds it, keys in their written order.
nlohmann::ordered_json record(const std::string& name, const std::string& url, bool active = true,
                              const std::string& status = "always_active") {
  // The order of these assignments matters: ordered_json keeps insertion order and the tests
  // compare dumped text with channels.json, so moving a key breaks the comparisons even when the
  // values are equal.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["title"] = "Title " + name;
  j["source_urls"] = nlohmann::ordered_json::array({url});
  j["active_source_index"] = 0;
  j["is_active"] = active;
  j["status"] = status;
  j["enable_archive"] = false;
  j["archive_proxy_source"] = false;
  j["archive_duration_hours"] = nullptr;
  j["transcode"] = false;
  // "{}" in a request reads as every option absent but the preset.
  j["transcode_settings"] = nlohmann::ordered_json::parse(
      R"({"resolution":null,"video_codec":null,"video_bitrate":null,"frame_rate":null,)"
      R"("transcode_video_only":null,"audio_codec":null,"audio_bitrate":null,"transcode_audio_only":null,)"
      R"("audio_tracks":null,"preset":"fast","gop_size":null,"custom_options":null})");
  j["cluster_node"] = nullptr;
  return j;
}

// Gives each test its own server process, stream source and administrator session. Tests drive the
// server through call(), then check the reply, the file text and the run count taken from the log,
// so a route that answers well but leaves the wrong state behind still fails.
class ChannelAdminE2e : public ::testing::Test {
 protected:
  // The order is fixed: the source must serve before a channel points at it, and both files must
  // exist before the server starts and reads them. The empty channel list means every run counted
  // later comes from the test's own requests. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    PELORIN_REQUIRE_MOUNT_NAMESPACE();
    ASSERT_TRUE(source.wait_ready(2)) << "ffmpeg source did not start";
    server.write_settings(server.base_settings());
    server.write_config_file("channels.json", "[]");
    server.start();
    ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
    auto ok = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "test-password"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    const auto set = ok.header("set-cookie").value_or("");
    // Keeps the name=value pair and drops the attributes, so "a=b; Path=/" becomes "a=b". Without
    // a semicolon find() gives npos and substr() keeps the whole text.
    cookie = set.substr(0, set.find(';'));
  }

  // Builds a fresh request each time and only reads the cookie, which the churn test relies on
  // when it calls this from several threads. An absent body also means no Content-Type header.
  // Pass with_cookie as false to act as a visitor without a session.
  HttpResponse call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt,
                    bool with_cookie = true) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = server.admin_url(path);
    req.body = std::move(body);
    if (req.body) req.headers.emplace_back("Content-Type", "application/json");
    if (with_cookie) req.headers.emplace_back("Cookie", cookie);
    req.timeout = 20s;
    return http_request(req);
  }

  std::string channels_text() const { return server.read_config_file("channels.json"); }

  // Runs of the channel the server holds now: supervisors that started minus those that ended.
  long runs(const std::string& name) const {
    // Both counts use this one copy of the log. Reading it twice would let a start or stop slip in
    // between and skew the difference. A channel added and restarted once has two starts and one
    // stop, which gives 1.
    const std::string log = server.output();
    // Counts occurrences of a whole phrase. The newline that ends the start phrase keeps "live"
    // from also matching a longer name such as "live2"; in the stop phrase the text after the name
    // does the same.
    auto count = [&](const std::string& needle) {
      long n = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
      return n;
    };
    // A start counts once it holds the channel: a duplicate start also writes the
    // "starting new instance" line before it finds the channel taken and gives up.
    return count("Checking STARTING_FLAGS for stream " + name + "\n") -
           count("Stream " + name + " fully stopped and marked with stop_signal = true");
  }
  // The run count once it has held still for a while.
  long settled_runs(const std::string& name, long want) {
    // The result is dropped on purpose: after a timeout the caller compares the returned count and
    // reports the real number.
    eventually([&] { return runs(name) == want; }, 20s);
    // Reaching the wanted count is not enough, because a late second start or a late stop could
    // still change it. With want 1 and another run starting a second later, the method returns 2.
    std::this_thread::sleep_for(1500ms);
    return runs(name);
  }

  // Any reply other than 200 reads as "not yet", so eventually() simply asks again. The name is
  // compared first, so segment_count is converted for the wanted channel alone.
  bool status_has_segments(const std::string& name) {
    auto r = call("GET", "/api/broadcast_status");
    if (r.status != 200) return false;
    for (const auto& s : r.json())
      if (s["name"] == name && s["segment_count"].get<int>() > 0) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the server goes before the source it fetches from.
  LiveHlsSource source;
  ServerProcess server;
  std::string cookie;
};

// One long sequence in which each step starts from the state the step before left. The variable
// edited follows what the file should hold for "live", so a new step that changes the channel must
// update it too.
TEST_F(ChannelAdminE2e, EveryChannelRouteWithItsReplyFileAndRunningState) {
  const std::string url = source.channel_url();
  // Add: one live channel and one on request.
  auto add = call("POST", "/api/streams/add",
                  nlohmann::ordered_json::array({record("live", url), record("lazy", url, true, "on_request")}).dump());
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(add.body, "Successfully added 2 stream(s)");
  EXPECT_FALSE(add.header("content-type").has_value());
  // The file is written with two-space indentation, hence dump(2); requests and the config reply
  // use the compact dump(). Comparing text also pins the key order and the order of the channels.
  EXPECT_EQ(channels_text(),
            nlohmann::ordered_json::array({record("live", url), record("lazy", url, true, "on_request")}).dump(2));
  // Waiting for segments first shows that the run produces output, which a start line in the log
  // alone would not.
  ASSERT_TRUE(eventually([&] { return status_has_segments("live"); }, 30s)) << server.output();
  EXPECT_EQ(settled_runs("live", 1), 1);
  // An enabled on-request channel must not start by being added. The settling wait just above has
  // given a wrong start at least 1.5 seconds to appear.
  EXPECT_EQ(runs("lazy"), 0);

  // Config and edit.
  auto cfg = call("GET", "/api/streams/live/config");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body, record("live", url).dump());
  auto edited = record("live", url);
  edited["title"] = "Edited";
  auto edit = call("PUT", "/api/streams/live/edit", edited.dump());
  EXPECT_EQ(edit.status, 200);
  EXPECT_EQ(edit.body, "Stream live updated");
  EXPECT_FALSE(edit.header("content-type").has_value());
  EXPECT_EQ(channels_text(), nlohmann::ordered_json::array({edited, record("lazy", url, true, "on_request")}).dump(2));
  // The count must be one whether the edit kept the old run or replaced it; two would mean the old
  // run was left beside the new one.
  EXPECT_EQ(settled_runs("live", 1), 1);

  // Transcoding edit: only the two fields change, the channel keeps running.
  auto tc = call("PUT", "/api/streams/live/edit_transcoding",
                 R"({"transcode":false,"transcode_settings":{"resolution":"320x180"}})");
  EXPECT_EQ(tc.status, 200);
  EXPECT_EQ(tc.body, "Transcoding settings for stream live updated");
  // Only the resolution was sent, yet the file must hold the complete settings object, with preset
  // "fast" and null for the other options. Assigning to an existing key keeps its place, so the
  // expected text stays in order.
  edited["transcode_settings"]["resolution"] = "320x180";
  EXPECT_EQ(channels_text(), nlohmann::ordered_json::array({edited, record("lazy", url, true, "on_request")}).dump(2));

  // Toggle off and on.
  auto off = call("POST", "/api/stream/live/toggle/false");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "Stream live toggled to disabled");
  EXPECT_EQ(settled_runs("live", 0), 0);
  // Index 0 is "live" because edits and toggles keep the channels in their order in the file.
  EXPECT_FALSE(nlohmann::json::parse(channels_text())[0]["is_active"].get<bool>());
  auto on = call("POST", "/api/stream/live/toggle/true");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "Stream live toggled to enabled");
  EXPECT_EQ(settled_runs("live", 1), 1);

  // Restart one, restart all, reload.
  auto restart = call("POST", "/api/streams/live/restart");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, "Stream live restarted");
  // The count may already be one when the wait begins, since the old run can still be there. The
  // hold inside settled_runs() is what would reveal a second run beside it.
  EXPECT_EQ(settled_runs("live", 1), 1);
  auto all = call("POST", "/api/restart_streams");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "All streams restarted successfully");
  EXPECT_EQ(settled_runs("live", 1), 1);
  auto reload = call("GET", "/api/reload_config");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "Configuration reloaded successfully");
  EXPECT_EQ(settled_runs("live", 1), 1);
  ASSERT_TRUE(eventually([&] { return status_has_segments("live"); }, 30s));

  // Delete.
  auto del = call("DELETE", "/api/streams/live/delete");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "Stream live deleted");
  EXPECT_EQ(channels_text(), nlohmann::ordered_json::array({record("lazy", url, true, "on_request")}).dump(2));
  EXPECT_EQ(settled_runs("live", 0), 0);
  auto listed = call("GET", "/api/streams").json();
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "lazy");

  // The channel log of what happened, newest first.
  auto logs = call("POST", "/api/streams/logs/live", "{}");
  ASSERT_EQ(logs.status, 200);
  auto entries = logs.json();
  // The fetcher's own stop line may come after the delete's.
  auto newest = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e["message"].template get<std::string>().find("fetch") == std::string::npos;
  });
  // Fatal, because the next line dereferences the iterator.
  ASSERT_NE(newest, entries.end());
  EXPECT_EQ((*newest)["message"], "Stream deleted successfully");
}

// The channel is added disabled, so any run seen at the end must come from a request that should
// have been refused. The cases share this one channel, and none of them may change it.
TEST_F(ChannelAdminE2e, BadInputsOfEachRoute) {
  const std::string url = source.channel_url();
  ASSERT_EQ(call("POST", "/api/streams/add", record("cam1", url, false).dump()).status, 200);
  const std::string file_before = channels_text();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    // Without a value the request carries neither a body nor a Content-Type header.
    std::optional<std::string> body;
    bool with_cookie;
    int status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  // The space breaks the name rule. The request still goes to the existing "cam1", so it gets past
  // the unknown-channel reply and is refused for the name itself.
  auto bad_name = record("b d", url);
  // Status codes are pinned as the server gives them: a wrong method answers 500, while a toggle
  // flag other than true or false answers 404. New cases must leave the file untouched, as it is
  // compared only after the whole table has run.
  const std::vector<Case> cases = {
      {"no session", "GET", "/api/broadcast_status", std::nullopt, false, 302, R"({"message":"Redirect to login"})"},
      {"add: broken json", "POST", "/api/streams/add", "[{", true, 400,
       R"({"details":"Request body deserialize error: *)"},
      {"add: existing", "POST", "/api/streams/add", record("cam1", url).dump(), true, 400,
       R"({"message":"Stream 'cam1' already exists"})"},
      {"edit: unknown channel", "PUT", "/api/streams/ghost/edit", record("ghost", url).dump(), true, 404,
       R"({"message":"Not Found"})"},
      {"edit: invalid name", "PUT", "/api/streams/cam1/edit", bad_name.dump(), true, 500,
       R"({"message":"Internal Server Error: Stream name must contain only letters*)"},
      {"edit: missing key", "PUT", "/api/streams/cam1/edit", R"({"name":"cam1"})", true, 400,
       R"({"details":"Request body deserialize error: missing field `title`*)"},
      {"config: unknown", "GET", "/api/streams/ghost/config", std::nullopt, true, 404,
       R"({"message":"Stream not found"})"},
      {"toggle: flag", "POST", "/api/stream/cam1/toggle/yes", std::nullopt, true, 404, R"({"message":"Not Found"})"},
      {"toggle: unknown", "POST", "/api/stream/ghost/toggle/true", std::nullopt, true, 404,
       R"({"message":"Stream not found"})"},
      {"toggle: wrong method", "GET", "/api/stream/cam1/toggle/true", std::nullopt, true, 500,
       R"({"message":"Internal Server Error: Rejection([MethodNotAllowed*)"},
      {"restart: not in file", "POST", "/api/streams/ghost/restart", std::nullopt, true, 404,
       R"({"message":"Not Found"})"},
      {"reload: wrong method", "POST", "/api/reload_config", std::nullopt, true, 500,
       R"({"message":"Internal Server Error: *)"},
      {"transcoding: missing key", "PUT", "/api/streams/cam1/edit_transcoding", R"({"transcode":true})", true, 400,
       R"({"details":"Request body deserialize error: missing field `transcode_settings`*)"},
      {"transcoding: unknown", "PUT", "/api/streams/ghost/edit_transcoding",
       R"({"transcode":true,"transcode_settings":{}})", true, 404, R"({"message":"Not Found"})"},
      {"logs: bad hours", "POST", "/api/streams/logs/cam1", R"({"hours":"1"})", true, 400,
       R"({"details":"Request body deserialize error: *)"},
      {"delete: wrong method", "POST", "/api/streams/cam1/delete", std::nullopt, true, 500,
       R"({"message":"Internal Server Error: *)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.body, c.with_cookie);
    EXPECT_EQ(r.status, c.status);
    // A trailing star is cut off and the rest must begin the body, which leaves the tail of a
    // parser's message open. Without a star the whole body must match.
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  EXPECT_EQ(call("GET", "/api/broadcast_status", std::nullopt, false).header("location").value_or(""),
            "/admin/login");
  EXPECT_EQ(channels_text(), file_before);
  EXPECT_EQ(runs("cam1"), 0);
  // A delete of a name no channel has still answers success and keeps the file.
  auto del = call("DELETE", "/api/streams/nobody/delete");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "Stream nobody deleted");
  EXPECT_EQ(channels_text(), file_before);
}

// Overlapping toggles, edits and restarts of a live channel, in short rounds: once
// every reply of a round is in, channels.json and the definition the server runs agree,
// the runs follow them, and no sample ever holds two runs.
TEST_F(ChannelAdminE2e, OverlappingOperationsOnALiveChannelAgreeAfterEveryRound) {
  const std::string url = source.channel_url();
  ASSERT_EQ(call("POST", "/api/streams/add", record("quick", url).dump()).status, 200);
  ASSERT_TRUE(eventually([&] { return runs("quick") == 1; }, 20s)) << server.output();

  std::atomic<bool> sampling{true};
  std::atomic<int> double_runs{0};
  std::thread sampler([&] {
    while (sampling) {
      // This counts samples, not events: one long overlap adds several. The test expects zero, so
      // the difference matters only when reading a failure.
      if (runs("quick") > 1) ++double_runs;
      std::this_thread::sleep_for(20ms);
    }
  });
  // The fixed seed repeats the same choices from run to run of one build, while the timing between
  // the callers still varies.
  std::mt19937 rng(7);
  constexpr int kRounds = 12;
  std::array<std::atomic<int>, 3> done{};  // replies of 200 per kind: toggle, edit, restart
  int disagreements = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      // All random values are drawn here, on the test's own thread, because the generator is not
      // synchronised. The lambda below copies them and shares only the done counters, which are
      // atomic. The stagger of 0 to 9 ms varies which request arrives first.
      const unsigned pick = rng() % 3;
      const unsigned stagger = rng() % 10;
      auto edited = record("quick", url, rng() % 3 != 0, rng() % 4 == 0 ? "on_request" : "always_active");
      edited["title"] = "round " + std::to_string(round);
      const std::string flag = rng() % 2 ? "true" : "false";
      callers.emplace_back([=, this, &done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stagger));
        HttpResponse r;
        switch (pick) {
          case 0: r = call("POST", "/api/stream/quick/toggle/" + flag); break;
          case 1: r = call("PUT", "/api/streams/quick/edit", edited.dump()); break;
          default: r = call("POST", "/api/streams/quick/restart"); break;
        }
        if (r.status == 200) ++done[pick];
      });
    }
    // File and memory may differ while a request is under way, so the comparison must wait until
    // both callers have their replies.
    for (auto& t : callers) t.join();
    const auto file = nlohmann::json::parse(channels_text());
    ASSERT_EQ(file.size(), 1u);
    auto memory = call("GET", "/api/streams/quick/config");
    ASSERT_EQ(memory.status, 200);
    // Compares parsed values rather than text, since the file is indented and the config reply is
    // compact.
    const bool agree = memory.json() == file[0];
    if (!agree) ++disagreements;
    EXPECT_EQ(memory.json(), file[0]);
    const bool active = file[0]["is_active"].get<bool>();
    // An enabled on-request channel falls through both branches: it may or may not hold a run, so
    // nothing is expected of it. The other two states are waited for, as a run may start or end
    // after the reply.
    if (active && file[0]["status"] == "always_active") {
      EXPECT_TRUE(eventually([&] { return runs("quick") == 1; }, 20s)) << server.output();
    } else if (!active) {
      EXPECT_TRUE(eventually([&] { return runs("quick") == 0; }, 20s)) << server.output();
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(double_runs.load(), 0);
  EXPECT_EQ(disagreements, 0);
  // Without a success of each kind, the agreement checks could pass although nothing had changed.
  for (std::size_t kind = 0; kind < done.size(); ++kind) EXPECT_GT(done[kind].load(), 0) << "operation kind " << kind;
  std::printf("e2e churn: %d rounds, %d disagreements; 200 replies: %d toggle, %d edit, %d restart\n", kRounds,
              disagreements, done[0].load(), done[1].load(), done[2].load());
  // Off at the end: every run has ended, and the source hears from nobody any more.
  ASSERT_EQ(call("POST", "/api/stream/quick/toggle/false").status, 200);
  EXPECT_EQ(settled_runs("quick", 0), 0) << server.output();
  EXPECT_EQ(server.output().find("did not end within"), std::string::npos);
  // Each try watches the source for three seconds, and one quiet window is enough. A poll still
  // finishing spoils the first window but not the check, since there is time for about ten.
  EXPECT_TRUE(eventually([&] {
    const auto before = source.http().request_count();
    std::this_thread::sleep_for(3s);
    return source.http().request_count() == before;
  }, 30s)) << "a fetcher still polls the source";
}

// Clients that give up mid-request (a closed tab, a proxy's time-out): what they
// started still runs to its end.
TEST_F(ChannelAdminE2e, AClientThatGivesUpNeverCutsAnOperationInHalf) {
  const std::string url = source.channel_url();
  ASSERT_EQ(call("POST", "/api/streams/add",
                 nlohmann::ordered_json::array({record("one", url), record("two", url)}).dump())
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return runs("one") == 1 && runs("two") == 1; }, 30s)) << server.output();

  // Restart-all pauses 2 s after its stops: the client is gone by then.
  HttpRequest restart;
  // Built by hand because call() would wait up to 20 seconds and receive the reply.
  restart.method = "POST";
  restart.url = server.admin_url("/api/restart_streams");
  restart.headers.emplace_back("Cookie", cookie);
  restart.timeout = 1s;
  EXPECT_EQ(http_request(restart).status, 0) << "the client was meant to give up first";
  // Each channel starts a second time, after its stop.
  auto starts = [&](const std::string& name) {
    // Counts starts alone. runs() gives 1 both before and after a complete restart, so it could
    // not tell whether the restart happened.
    const std::string log = server.output();
    const std::string needle = "Checking STARTING_FLAGS for stream " + name + "\n";
    long n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return starts("one") >= 2 && starts("two") >= 2; }, 30s)) << server.output();
  // Two starts with one run left means the first run was stopped as well: 2 - 1 = 1.
  EXPECT_EQ(settled_runs("one", 1), 1) << server.output();
  EXPECT_EQ(settled_runs("two", 1), 1) << server.output();

  // Five adds, each given up after 250 ms.
  for (int i = 0; i < 5; ++i) {
    HttpRequest add;
    add.method = "POST";
    add.url = server.admin_url("/api/streams/add");
    add.headers.emplace_back("Cookie", cookie);
    add.headers.emplace_back("Content-Type", "application/json");
    add.body = record("hasty" + std::to_string(i), url).dump();
    add.timeout = 250ms;
    // The result is ignored because an add may also finish within 250 ms; in both cases the
    // channel must appear.
    http_request(add);
  }
  auto listed = [&](const std::string& name) {
    auto file = nlohmann::json::parse(channels_text());
    return std::any_of(file.begin(), file.end(), [&](const auto& c) { return c["name"] == name; });
  };
  // The config route shows whether the server knows the channel, while listed() looks at the file.
  // An add cut in half would satisfy only one of them.
  auto registered = [&](const std::string& name) { return call("GET", "/api/streams/" + name + "/config").status == 200; };
  for (int i = 0; i < 5; ++i) {
    const std::string name = "hasty" + std::to_string(i);
    EXPECT_TRUE(eventually([&] { return listed(name) && registered(name); }, 30s)) << name << "\n" << channels_text();
  }
  // Across a restart every channel is still there.
  server.stop();
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  // The process is new, so the test logs in again and replaces the cookie before it uses call().
  auto ok = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "test-password"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  cookie = ok.header("set-cookie").value_or("").substr(0, ok.header("set-cookie").value_or("").find(';'));
  for (const std::string name : {"one", "two", "hasty0", "hasty1", "hasty2", "hasty3", "hasty4"})
    EXPECT_TRUE(eventually([&] { return registered(name); }, 20s)) << name;
}

}  // namespace
}  // namespace pelorin::test
