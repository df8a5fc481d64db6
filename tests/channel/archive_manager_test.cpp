// The channel's archive manager: root rotation, directory creation and removal,
// and the checks that keep every path inside its root.
#include <unistd.h>

#include "archive/archive_manager.hpp"
#include "channel_env.hpp"

namespace pelorin::channel::test {
namespace {

namespace fs = std::filesystem;

config::StreamConfig archive_config(std::string name, bool enabled) {
  auto c = channel_config(std::move(name));
  c.enable_archive = enabled;
  return c;
}

TEST(ArchiveManagerTest, RootsRotateAndDirectoriesFollowTheSwitch) {
  ChannelEnv env;
  pelorin::test::TempDir dir("pelorin-archive-roots");
  const auto r0 = dir.mkdir("r0"), r1 = dir.mkdir("r1");
  archive::ArchiveLayout layout{.archive_paths = {r0.string(), r1.string()}, .index_root = dir / "indexes"};

  std::vector<std::size_t> idx;
  for (int i = 0; i < 4; ++i) {
    auto m = env.rt().block_on(archive::ArchiveManager::create(archive_config("rot", true), layout));
    idx.push_back(m.path_index());
  }
  EXPECT_EQ(idx[0], idx[2]);
  EXPECT_EQ(idx[1], idx[3]);
  EXPECT_NE(idx[0], idx[1]);

  auto m = env.rt().block_on(archive::ArchiveManager::create(archive_config("sw", true), layout));
  const auto root = fs::path(layout.archive_paths[m.path_index()]);
  EXPECT_TRUE(m.directories_initialized());
  EXPECT_TRUE(fs::is_directory(root / "sw"));
  EXPECT_TRUE(fs::is_directory(dir / "indexes/sw"));
  EXPECT_TRUE(archive::pts_mapping("sw").has_value());
  fs::create_directories(root / "sw/2026");
  pelorin::test::write_file(root / "sw/2026/data.dvr", "x");

  EXPECT_TRUE(env.rt().block_on(m.update_state(false)).has_value());
  EXPECT_FALSE(fs::exists(root / "sw"));
  EXPECT_FALSE(fs::exists(dir / "indexes/sw"));
  EXPECT_FALSE(archive::pts_mapping("sw").has_value());

  EXPECT_TRUE(env.rt().block_on(m.update_state(true)).has_value());
  EXPECT_TRUE(fs::is_directory(root / "sw"));
  EXPECT_TRUE(m.directories_initialized());

  // Building the channel again with archiving off removes its archive on every root.
  fs::create_directories(r0 / "sw");
  fs::create_directories(r1 / "sw");
  auto off = env.rt().block_on(archive::ArchiveManager::create(archive_config("sw", false), layout));
  EXPECT_FALSE(off.directories_initialized());
  EXPECT_FALSE(fs::exists(r0 / "sw"));
  EXPECT_FALSE(fs::exists(r1 / "sw"));
}

TEST(ArchiveManagerTest, RemovalNeverFollowsLinksAndNamesStayInside) {
  ChannelEnv env;
  pelorin::test::TempDir dir("pelorin-archive-links");
  const auto root = dir.mkdir("root");
  const auto outside = dir.mkdir("outside");
  pelorin::test::write_file(outside / "keep.txt", "precious");
  // The channel's folder holds a link to a folder outside the archive, and is itself reached normally.
  fs::create_directories(root / "ln");
  fs::create_directory_symlink(outside, root / "ln/escape");
  archive::ArchiveLayout layout{.archive_paths = {root.string()}, .index_root = dir / "indexes"};
  env.rt().block_on(archive::ArchiveManager::create(archive_config("ln", false), layout));
  EXPECT_FALSE(fs::exists(root / "ln"));
  EXPECT_EQ(pelorin::test::read_file(outside / "keep.txt"), "precious");

  // A channel folder that is itself a link: the link goes, the target stays.
  fs::create_directory_symlink(outside, root / "ln2");
  env.rt().block_on(archive::ArchiveManager::create(archive_config("ln2", false), layout));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "ln2")));
  EXPECT_EQ(pelorin::test::read_file(outside / "keep.txt"), "precious");

  for (std::string bad : {"..", "../root", "a/b", "", "x", "name with space"}) {
    EXPECT_FALSE(archive::channel_dir(root, bad).has_value()) << bad;
  }
  EXPECT_EQ(*archive::channel_dir(root, "ok_name-1"), root / "ok_name-1");
  // A bad name never creates or removes anything.
  auto m = env.rt().block_on(archive::ArchiveManager::create(archive_config("..", true), layout));
  EXPECT_FALSE(m.directories_initialized());
  env.rt().block_on(archive::ArchiveManager::create(archive_config("..", false), layout));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ(pelorin::test::read_file(outside / "keep.txt"), "precious");
}

TEST(ArchiveManagerTest, HandleStartsStoppedAndEmpty) {
  ChannelEnv env(20);
  auto h = env.add_channel(channel_config("fresh"));
  EXPECT_TRUE(h->stop_rx.borrow());
  EXPECT_TRUE(env.rt().block_on(h->raw_cache->get_all_segments()).empty());
  EXPECT_TRUE(env.rt().block_on(h->processed_cache->get_segments()).empty());
  EXPECT_EQ(h->stream_stats_rx.borrow(), StreamStats{});
  EXPECT_FALSE(h->stream_info_rx.borrow().has_value());
  for (auto [in, out] : std::vector<std::pair<std::uint64_t, std::size_t>>{{1, 1}, {20, 32}, {64, 64}, {65, 128}})
    EXPECT_EQ(segment_broadcast_capacity(in), out);
  // No viewer: segment notices still find the pipeline's receiver once it runs, never an error here.
  EXPECT_EQ(h->segment_tx.send(SegmentNotice{1, 1.0}), 0u);
}

}  // namespace
}  // namespace pelorin::channel::test
