// Deleting a channel: memory, the per-channel maps, channels.json, the archive
// folders (only after the file step succeeded) and the cluster assignment.
#include "archive/archive_manager.hpp"
#include "channel_env.hpp"
#include "db/cluster.hpp"
#include "media/transcode_stats.hpp"

namespace pelorin::admin::test {
namespace {

// Adds archive folders to the shared environment, so the tests can check that a delete clears
// memory, file and disk together, or leaves all of them alone when it fails.
class ChannelDeleteTest : public ChannelAdminEnv {
 protected:
  http::Response remove(const std::string& name) { return call("DELETE", "/api/streams/" + name + "/delete"); }
  // Writes to both archive roots, as a delete has to clear each of them. The nested folders mean
  // that removing only an empty directory would not be enough.
  void make_archive(const std::string& name) {
    std::filesystem::create_directories(archive_a_.path() / name / "2026" / "12");
    std::filesystem::create_directories(archive_b_.path() / name / "2026" / "12");
  }
  // True if either root still has the folder, so a false result proves that both are gone.
  bool archive_left(const std::string& name) const {
    return std::filesystem::exists(archive_a_.path() / name) || std::filesystem::exists(archive_b_.path() / name);
  }
};

// The two flags cover all four combinations of registered and listed. The reply and the log rows
// must not depend on them.
TEST_F(ChannelDeleteTest, RemovesEverywhereAndRepliesTheSameForUnknownNames) {
  struct Case {
    const char* name;
    std::string target;
    bool registered;
    bool in_file;
  };
  const std::vector<Case> cases = {
      {"running and listed", "both", true, true},
      {"listed, not running", "fileonly", false, true},
      {"running, not listed", "memonly", true, false},
      {"unknown", "nobody", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own reference, so it can still watch the run stop after the delete has
    // dropped the handle from the registry.
    std::shared_ptr<channel::StreamHandle> h;
    if (c.registered) h = register_channel(channel_record(c.target), true);
    // Neighbours on both sides of the target show that only its entry is taken out and that the
    // others keep their order.
    auto list = nlohmann::json::array({channel_json("other", false)});
    if (c.in_file) list.push_back(channel_json(c.target));
    list.push_back(channel_json("last", false));
    write_channels(list);
    make_archive(c.target);
    archive::remove_pts_mapping(c.target);
    auto r = remove(c.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r), "Stream " + c.target + " deleted");
    EXPECT_FALSE(r.headers.contains("content-type"));
    EXPECT_EQ(handle(c.target), nullptr);
    if (h) {
      // The run ends asynchronously, so the test waits for the stop signal and for the run itself
      // to finish.
      EXPECT_TRUE(wait_until([&] { return h->stop_rx.borrow() && !h->run->running(); }, 5s));
    }
    EXPECT_EQ(channels_records(),
              (std::vector<config::StreamConfig>{channel_record("other", false), channel_record("last", false)}));
    EXPECT_FALSE(archive_left(c.target));
    EXPECT_EQ(stream_rows(c.target, 2),
              (std::vector<std::string>{"INFO Deleting stream", "INFO Stream deleted successfully"}));
  }
}

TEST_F(ChannelDeleteTest, FailedFileStepLeavesTheArchive) {
  // The handle is kept for comparison afterwards: the same pointer proves the channel was never
  // removed and registered again.
  auto h = register_channel(channel_record("kept"), true);
  make_archive("kept");
  write_channels_text("");
  auto r = remove("kept");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(body_of(r).starts_with(R"({"message":"Internal Server Error: Failed to parse channels.json: )"));
  // Nothing changed: still registered and running, its recordings still there.
  EXPECT_EQ(handle("kept"), h);
  EXPECT_TRUE(running("kept"));
  EXPECT_TRUE(std::filesystem::exists(archive_a_.path() / "kept" / "2026"));
  EXPECT_TRUE(std::filesystem::exists(archive_b_.path() / "kept" / "2026"));
  auto rows = stream_rows("kept", 2);
  // Fatal, because rows[1] is read next. Only the start of that row is compared, as the parser's
  // own wording follows it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].starts_with("ERROR Failed to parse channels.json: ")) << rows[1];
}

TEST_F(ChannelDeleteTest, NamesOutsideTheRuleRemoveNoFolder) {
  write_channels(nlohmann::json::array());
  // ".." would name the archive root's parent; "x" is too short to be a channel.
  std::filesystem::create_directories(archive_a_.path() / "x");
  // Both names get the ordinary success reply, so only the folders show that nothing was removed.
  // For ".." the root itself must survive, and for "x" a folder that really exists.
  for (const std::string name : {"..", "x"}) {
    SCOPED_TRACE(name);
    auto r = remove(name);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r), "Stream " + name + " deleted");
  }
  EXPECT_TRUE(std::filesystem::exists(archive_a_.path()));
  EXPECT_TRUE(std::filesystem::exists(archive_a_.path() / "x"));
}

TEST_F(ChannelDeleteTest, DropsPerChannelStateAndTheClusterAssignment) {
  // Stores the assignment both as a database row and in the in-memory map, because a delete with
  // clustering on must clear both. The write guard is held until the lambda returns, so it is
  // released before any delete runs.
  auto seed_assignment = [&](const std::string& name) {
    db::StreamAssignment a;
    a.stream_name = name;
    a.primary_node = "n1";
    a.home_node = "n1";
    a.assignment_mode = "load_balancing";
    a.assigned_nodes = {"n1"};
    ASSERT_TRUE(rt_.block_on(db::upsert_stream_assignment(state_->pool, a)).has_value());
    auto guard = rt_.block_on(state_->stream_assignments->lock.write());
    state_->stream_assignments->value[name] = a;
  };
  write_channels(nlohmann::json::array({channel_json("solo"), channel_json("clus")}));
  seed_assignment("solo");
  seed_assignment("clus");
  // Creating the handle with archiving on is what sets up the timestamp mapping. The assertion
  // after it confirms this, since a mapping that never existed would make the later check pass for
  // nothing.
  rt_.block_on(new_handle(admin(), [] {
    auto c = channel_record("solo");
    c.enable_archive = true;
    return c;
  }()));
  ASSERT_TRUE(archive::pts_mapping("solo").has_value());

  // Cluster off: the assignment stays, the timestamp mapping goes.
  EXPECT_EQ(remove("solo").status, 200u);
  EXPECT_FALSE(archive::pts_mapping("solo").has_value());
  EXPECT_FALSE(media::transcode_stream_states().get("solo").has_value());
  auto rows = rt_.block_on(db::get_stream_assignments(state_->pool)).value();
  // Both rows are still there, including the one of the deleted "solo", because clustering was
  // off.
  EXPECT_EQ(rows.size(), 2u);
  // Cluster on: row and in-memory entry both go.
  settings([](config::Settings& s) { s.cluster_enabled = true; });
  EXPECT_EQ(remove("clus").status, 200u);
  rows = rt_.block_on(db::get_stream_assignments(state_->pool)).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stream_name, "solo");
  // The read guard is taken after the last delete and covers both lookups in the shared map.
  auto guard = rt_.block_on(state_->stream_assignments->lock.read());
  EXPECT_TRUE(state_->stream_assignments->value.contains("solo"));
  EXPECT_FALSE(state_->stream_assignments->value.contains("clus"));
}

}  // namespace
}  // namespace pelorin::admin::test
