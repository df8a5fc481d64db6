// Channel definitions sync on a node other than the master, against a small
// HTTP master on loopback and a real channels.json.
#include <gtest/gtest.h>

#include <filesystem>

#include "cluster/channel_sync.hpp"
#include "cluster/digest.hpp"
#include "cluster/messages.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/log_capture.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"
#include "placement_env.hpp"
#include "runtime/text.hpp"

namespace pelorin::cluster {
namespace {

// Runs single passes of sync_channels_once as node2, with an HTTP server inside the test process
// playing the master node1 and a real channels.json on disk. A test scripts the master's reply
// through serve() or master_.on(), calls cycle(), then checks the file, the running streams and
// the logs. The sync object remembers the digest of the last list it took over, so the outcome of
// a cycle depends on the cycles before it in the same test.
class ChannelSyncEnv : public PlacementEnv {
 protected:
  ChannelSyncEnv() : file_(dir_.path() / "etc" / "channels.json", lock_) {
    std::filesystem::create_directories(dir_.path() / "etc");
    test::write_file(file_.path(), "[]");
    // The server entry carries an address but no port, so the node's own admin_port is set to the
    // port the fake master listens on.
    set_settings([this](config::Settings& s) {
      s.node_id = "node2";
      s.cluster_enabled_master = false;
      s.cluster_master_id = "node1";
      s.cluster_servers = {{"node1", "127.0.0.1", false}};
      s.admin_port = master_.port();
    });
    sync_ = std::make_shared<ChannelSync>();
    sync_->state = state_;
    sync_->channels = &file_;
    // apply_with holds its own pointer to file_. Changing sync_->channels later redirects the
    // sync's file but not this one.
    sync_->apply_with = admin::ChannelAdmin{
        .state = state_, .channels = &file_, .index_root = dir_.path() / "indexes", .settings = [this] {
          return settings();
        }};
  }

  // The master serves `text` with `sha` (its true digest unless given).
  void serve(const std::string& text, std::optional<std::string> sha = std::nullopt, std::string status = "ok") {
    // With no sha given, the digest is taken over exactly the bytes sent, so a case can fail the
    // digest check only by passing its own sha.
    master_.on("GET", "/api/cluster/internal/channels",
               test::Reply::json(200, {{"channels_json", text},
                                       {"sha256", sha.value_or(sha256_hex(text))},
                                       {"status", status},
                                       {"updated_at", "2026-01-01T00:00:00Z"}}));
  }
  // Blocks until the pass is finished, so the file and streams can be checked right after.
  // Settings are read on each call, so a set_settings() takes effect at the next cycle.
  void cycle() { rt_.block_on(sync_channels_once(sync_, settings())); }
  std::string local() const { return test::read_file(file_.path()); }
  std::int64_t synced_rows() {
    return reader().count("system_logs", "message LIKE 'channels.json synced from master%'");
  }

  // lock_ must stay declared before file_, whose constructor receives it, because members are
  // initialised in declaration order.
  runtime::AsyncMutex lock_;
  config::ChannelsFile file_;
  test::FakeHttpServer master_{"127.0.0.1"};
  std::shared_ptr<ChannelSync> sync_;
};

std::string channel_list(const std::vector<std::string>& names) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : names) list.push_back(test::channel_definition(n, {"hls://127.0.0.1:9/" + n + ".m3u8"}));
  // The three-space indent and final newline differ from a plain dump(), so a node that parsed and
  // rewrote the list would fail the byte comparison.
  return list.dump(3) + "\n";  // the master's own formatting, kept as it is
}

TEST_F(ChannelSyncEnv, TakesOverTheMastersListByteForByteAndAppliesItOnce) {
  const std::string text = channel_list({"news", "sport"});
  serve(text);
  cycle();
  EXPECT_EQ(local(), text);
  EXPECT_TRUE(state_->streams->contains("news"));
  EXPECT_TRUE(state_->streams->contains("sport"));
  // The log row may land after cycle() returns, so it is polled for.
  ASSERT_TRUE(test::eventually([&] { return synced_rows() == 1; }, 5s));
  EXPECT_EQ(reader().scalar("SELECT message FROM system_logs WHERE message LIKE 'channels.json synced%'"),
            "channels.json synced from master (sha256=" + sha256_hex(text) + ")");
  auto asked = master_.requests_to("/api/cluster/internal/channels");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("user-agent"), "pelorin internal");

  // The same master version again: the local file is not even looked at.
  test::write_file(file_.path(), "[]");
  cycle();
  EXPECT_EQ(local(), "[]");

  // A restart finds the file already equal: nothing written, nothing applied, nothing logged.
  test::write_file(file_.path(), text);
  // The remembered digest lives in memory, so clearing it stands for a restart. Removing "news"
  // from the streams is a probe: it would come back if the list were applied again.
  sync_->last_synced_sha256.reset();
  state_->streams->remove("news");
  cycle();
  EXPECT_FALSE(state_->streams->contains("news"));
  EXPECT_EQ(sync_->last_synced_sha256, sha256_hex(text));
  // An absent row cannot be polled for, so a late one gets 300 ms to show up before the count is
  // checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(synced_rows(), 1);
}

TEST_F(ChannelSyncEnv, BrokenOrUnverifiedListsWriteNothing) {
  // "kept" runs but is in neither the local file nor a served list, so it would be at risk if one
  // of these lists were applied.
  add_channel("kept");
  const std::string good = channel_list({"news"});
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string> sha;
    std::string status;
    std::string logged;
  };
  // The first two cases carry true digests and so fail on their content. The third has the right
  // hex value with each "a" in upper case, which shows that the comparison is case-sensitive; it
  // needs a digest that contains an "a". "OK" likewise does not count as "ok".
  for (const auto& c : std::vector<Case>{
           {"not a list", "{\"name\": 1}", std::nullopt, "ok", "Failed to parse channels.json"},
           {"invalid channel", channel_list({"x"}), std::nullopt, "ok", "Validation failed for stream x"},
           {"upper-case digest", good, runtime::replace_all(sha256_hex(good), "a", "A"), "ok",
            "channels sync: sha mismatch from master"},
           {"status not ok", good, std::nullopt, "OK", ""},
       }) {
    serve(c.text, c.sha, c.status);
    // A fresh capture per case keeps an earlier case's message from satisfying this one.
    test::CapturedLogs logs;
    cycle();
    EXPECT_EQ(local(), "[]") << c.label;
    EXPECT_TRUE(state_->streams->contains("kept")) << c.label;
    EXPECT_FALSE(state_->streams->contains("news")) << c.label;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.label;
    }
  }
  EXPECT_EQ(synced_rows(), 0);
}

TEST_F(ChannelSyncEnv, AFailedWriteIsTriedAgainNextCycle) {
  const std::string text = channel_list({"news"});
  serve(text);
  // channels.json sits in a folder that does not exist yet: the write fails.
  config::ChannelsFile missing(dir_.path() / "later" / "channels.json", lock_);
  sync_->channels = &missing;
  test::CapturedLogs logs;
  cycle();
  EXPECT_TRUE(logs.contains("channels sync: failed to write " + missing.path().string() + ": "));
  // The digest must stay unset after a failed write. Were it recorded, the next cycle would take
  // this version as done and never retry.
  EXPECT_FALSE(sync_->last_synced_sha256.has_value());
  EXPECT_FALSE(state_->streams->contains("news"));

  std::filesystem::create_directories(missing.path().parent_path());
  cycle();
  EXPECT_EQ(test::read_file(missing.path()), text);
  EXPECT_TRUE(state_->streams->contains("news"));
  // Only the whole file is ever put in place: no temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(missing.path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ChannelSyncEnv, NoMasterOrNoAnswerIsLoggedAndChangesNothing) {
  test::CapturedLogs logs;
  set_settings([](config::Settings& s) {
    s.cluster_servers.clear();
    // A domain of blanks counts as not configured, yet the message prints it untrimmed, hence the
    // two spaces before the closing bracket.
    s.cluster_domain = "  ";
  });
  cycle();
  EXPECT_TRUE(logs.contains("channels sync: master address not configured (cluster_master_id=node1, cluster_domain=  )"));
  set_settings([](config::Settings& s) { s.cluster_servers = {{"node1", "127.0.0.1", false}}; });
  master_.on("GET", "/api/cluster/internal/channels", test::Reply::text(404, "no"));
  cycle();
  EXPECT_TRUE(logs.contains("channels sync: master returned status 404 Not Found"));
  set_settings([](config::Settings& s) { s.cluster_channels_sync_enabled = false; });
  // Forgets the request answered with 404, so the zero below speaks only for the cycle with sync
  // disabled.
  master_.clear_requests();
  cycle();
  EXPECT_EQ(master_.request_count(), 0u);
  EXPECT_EQ(local(), "[]");

  // Intervals under 5 seconds are raised to 5, so 0 and 4 both give 5, while 5 and 60 pass
  // unchanged.
  for (auto [interval, pause] : std::vector<std::pair<std::uint64_t, int>>{{0, 5}, {4, 5}, {5, 5}, {60, 60}}) {
    config::Settings s;
    s.cluster_channels_sync_interval = interval;
    EXPECT_EQ(sync_pause(s), std::chrono::seconds(pause));
  }
}

// A master with no channels.json sends an error, not an empty list: the node keeps
// every channel it has and says why, once.
TEST_F(ChannelSyncEnv, AMasterWithoutAListIsNoInstructionToRemoveEverything) {
  const std::string text = channel_list({"news"});
  serve(text);
  cycle();
  ASSERT_TRUE(state_->streams->contains("news"));
  test::CapturedLogs logs;
  // The refusal comes with HTTP 200 and no channels_json, so the node has to recognise it from the
  // body, not from the status code.
  master_.on("GET", "/api/cluster/internal/channels",
             test::Reply::json(200, {{"message", "/etc/pelorin/channels.json does not exist on the master; the nodes "
                                                 "keep their channels"},
                                     {"status", "error"}}));
  cycle();
  // The second identical refusal must add no log line; the count of 1 below covers both cycles.
  cycle();
  EXPECT_EQ(logs.count("channels sync: master sent no channel list (/etc/pelorin/channels.json does not exist on the "
                       "master; the nodes keep their channels); this node keeps its channels"),
            1u);
  EXPECT_TRUE(state_->streams->contains("news"));
  EXPECT_EQ(local(), text);
}

}  // namespace
}  // namespace pelorin::cluster
