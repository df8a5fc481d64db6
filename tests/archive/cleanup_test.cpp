// The disk limit and the retention period as the writer keeps them, on real
// archive trees; the disk's capacity is the test's choice.
#include <gtest/gtest.h>

#include "archive_env.hpp"
#include "config/test_support.hpp"

namespace pelorin::archive::test {
namespace {

using pelorin::test::read_file;
using pelorin::test::write_file;

// A recorded hour that is already on disk: its data file of `bytes` bytes, with
// modification time `mtime`, and (unless told otherwise) its three index files.
HourFiles seed_hour(const ArchiveEnv& env, std::size_t root, std::string_view name, std::int64_t hour,
                    std::uint64_t bytes, std::int64_t mtime, bool indexes = true) {
  const auto f = env.files(name, hour, root);
  fs::create_directories(f.day_dir);
  write_file(f.dvr, std::string(bytes, '\x47'));
  set_mtime(f.dvr, mtime);
  if (indexes) {
    fs::create_directories(f.index_day_dir);
    write_file(f.segidx, fmt::format("{},0,6.000,true\n", hour));
    write_file(f.idx, fmt::format("{},{}", hour, hour));
    write_file(f.cidx, "CIDX");
  }
  return f;
}

bool hour_present(const HourFiles& f) { return fs::exists(f.dvr); }
bool indexes_present(const HourFiles& f) {
  return fs::exists(f.idx) || fs::exists(f.segidx) || fs::exists(f.cidx);
}

// Over the limit, each segment takes at most one oldest file beyond what it needs,
// so no call clears an archive: the oldest on the disk first, another channel's
// before this channel's own when older, but never another channel's newest hour.
// The warning about it comes at most once a minute.
TEST(ArchiveDiskLimit, OverTheLimitEachSegmentTakesOneOldestFileOnTheDisk) {
  config::testing::LogCapture logs;
  ArchiveEnv env;
  env.set_disk(1'000'000);  // used: the files below the archive roots
  env.set_disk_limit(70);
  std::vector<HourFiles> own, other;
  for (unsigned h = 0; h < 6; ++h)
    own.push_back(seed_hour(env, 0, "ch", at(2024, 6, 1, h, 0, 0), 100'000, at(2024, 6, 1, h, 59, 0)));
  // Another channel on the same disk, with older files still.
  for (unsigned h = 0; h < 2; ++h)
    other.push_back(seed_hour(env, 0, "other", at(2024, 5, 1, h, 0, 0), 100'000, at(2024, 5, 1, h, 59, 0)));

  auto m = env.manager("ch");
  const auto t = at(2024, 6, 10, 12, 0, 0);
  const std::string warning = "old archive files of stream ch for the disk limit of 70%";
  // 80 % used, then 70.2 %, then 60.4 %: one file per segment while above 70 %.
  struct Step {
    std::int64_t at;
    std::size_t own_gone;  // own files gone afterwards, oldest first
    std::size_t other_gone;
    std::size_t warnings;
  };
  for (const Step& step : {Step{t, 0, 1, 1}, Step{t + 5, 1, 1, 1}, Step{t + 10, 1, 1, 1}}) {
    SCOPED_TRACE(step.at - t);
    ASSERT_TRUE(env.write_at(m, step.at, packets(10)));
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(hour_present(own[i]), i >= step.own_gone) << own[i].dvr;
      EXPECT_EQ(indexes_present(own[i]), i >= step.own_gone) << own[i].dvr;
    }
    for (std::size_t i = 0; i < other.size(); ++i) {
      EXPECT_EQ(hour_present(other[i]), i >= step.other_gone) << other[i].dvr;
      EXPECT_EQ(indexes_present(other[i]), i >= step.other_gone) << other[i].dvr;
    }
    EXPECT_EQ(logs.count(warning), step.warnings);
  }
  EXPECT_TRUE(logs.contains("warning Removed 1 " + warning)) << "at warning level";
  EXPECT_EQ(size_of(env.files("ch", t).dvr), 3u * 1880);

  // A minute after the first warning, the next removal says how many went since;
  // the other channel's newest hour stays, though older than everything of this one.
  env.set_disk_limit(50);
  ASSERT_TRUE(env.write_at(m, t + 61, packets(10)));
  EXPECT_FALSE(hour_present(own[1]));
  EXPECT_TRUE(hour_present(own[2]));
  EXPECT_TRUE(hour_present(other[1]) && indexes_present(other[1]));
  EXPECT_TRUE(logs.contains("Removed 2 old archive files of stream ch for the disk limit of 50%"));
}

// Channels on one disk above the limit give up their hours oldest first across the
// channels, whatever their segment lengths: a channel of 1-second segments asks six
// times as often as one of 6-second segments, and still loses only its older hours.
TEST(ArchiveDiskLimit, ChannelsOnOneDiskGiveUpTheOldestHoursWhateverTheirSegmentLengths) {
  ArchiveEnv env;
  env.set_disk(1'000'000, 350'000);  // something else holds 35 %
  env.set_disk_limit(60);
  // Hours alternate between the channels: short at 0, 2, 4, 6; long at 1, 3, 5, 7.
  std::vector<HourFiles> by_age;
  for (unsigned h = 0; h < 8; ++h)
    by_age.push_back(seed_hour(env, 0, h % 2 == 0 ? "short" : "long", at(2024, 6, 1, h, 0, 0), 50'000,
                               at(2024, 6, 1, h, 59, 0)));
  auto ms = env.manager("short");
  auto ml = env.manager("long");
  const auto t = at(2024, 6, 10, 12, 0, 0);
  // 75 % down to 55 %: every segment of either channel above the limit takes the
  // oldest hour left.
  struct Call {
    ArchiveManager* m;
    double seconds;
  };
  const std::vector<Call> calls = {{&ms, 1}, {&ms, 1}, {&ms, 1}, {&ml, 6}, {&ms, 1}, {&ms, 1}};
  std::int64_t clock = t;
  std::size_t gone = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    env.set_time(clock);
    ASSERT_TRUE(env.write(*calls[i].m, packets(1), calls[i].seconds));
    clock += static_cast<std::int64_t>(calls[i].seconds);
    // Above the limit until four hours have gone (the segments count), one per call.
    gone = std::min<std::size_t>(gone + 1, 4);
    for (std::size_t h = 0; h < by_age.size(); ++h) EXPECT_EQ(hour_present(by_age[h]), h >= gone) << by_age[h].dvr;
  }
}

// The disk is filled by something else: the channel keeps its open hour, says so
// at most once a minute, and records on while the segment fits.
TEST(ArchiveDiskLimit, OverTheLimitWithOnlyTheOpenHourLeftIsReported) {
  config::testing::LogCapture logs;
  ArchiveEnv env;
  env.set_disk(1'000'000, 850'000);
  env.set_disk_limit(80);
  const auto old = seed_hour(env, 0, "full", at(2024, 6, 1, 0, 0, 0), 1000, at(2024, 6, 1, 0, 59, 0));
  auto m = env.manager("full");
  const auto t = at(2024, 6, 10, 12, 0, 0);
  const std::string stuck = "Disk of stream full stays above its limit of 80% with only the open hour";
  ASSERT_TRUE(env.write_at(m, t, packets(2)));
  EXPECT_FALSE(hour_present(old));
  EXPECT_EQ(logs.count(stuck), 0u);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(env.write_at(m, t + 5 * i, packets(2)));
  EXPECT_EQ(logs.count(stuck), 1u);
  EXPECT_TRUE(logs.contains("warning " + stuck));
  ASSERT_TRUE(env.write_at(m, t + 5 + 60, packets(2)));
  EXPECT_EQ(logs.count(stuck), 2u);
  const auto open = env.files("full", t);
  EXPECT_EQ(size_of(open.dvr), 6u * 2 * 188);
  EXPECT_TRUE(fs::exists(open.idx) && fs::exists(open.segidx) && fs::exists(open.cidx));
}

// A stray entry in the open hour's day folder ("12.bak" beside "12.dvr") is a file
// like any other for the limit and the retention, but the open hour's index files
// are never taken with it; nor are the index files of a closed hour whose .dvr stays.
TEST(ArchiveDiskLimit, StrayEntriesNeverTakeTheIndexFilesOfARecording) {
  for (const bool retention : {false, true}) {
    SCOPED_TRACE(retention ? "retention" : "disk limit");
    ArchiveEnv env;
    auto m = env.manager("st", true, retention ? std::optional<std::uint32_t>{1} : std::nullopt);
    const auto t = at(2024, 6, 10, 12, 0, 0);
    const auto closed = seed_hour(env, 0, "st", at(2024, 6, 10, 11, 0, 0), 376, t - 100);
    const auto stray_open = closed.day_dir / "12.bak";
    const auto stray_closed = closed.day_dir / "11.bak";
    write_file(stray_open, "x");
    write_file(stray_closed, "x");
    set_mtime(stray_open, t - 86400);
    set_mtime(stray_closed, t - 86400 - 1);
    const auto open = env.start_hour(m, t, packets(2, 1));
    if (!retention) {
      env.set_disk_limit(10);
      env.set_fixed_figures({500'000, 1'000'000});
    }
    // Each write takes one file at most for the limit; both strays are the oldest.
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(env.write_at(m, t + 5 * i, packets(1, 2)));
    EXPECT_FALSE(fs::exists(stray_open));
    EXPECT_FALSE(fs::exists(stray_closed));
    EXPECT_TRUE(fs::exists(open.idx) && fs::exists(open.segidx) && fs::exists(open.cidx));
    EXPECT_TRUE(hour_present(closed) && fs::exists(closed.idx) && fs::exists(closed.segidx) && fs::exists(closed.cidx));
    EXPECT_EQ(pelorin::test::read_lines(open.segidx).size(), 3u);
  }
}

TEST(ArchiveDiskLimit, ThresholdsAndAFullDisk) {
  // Figures that do not change as files go: what a call deletes shows when it stops.
  struct Case {
    std::string name;
    std::uint8_t limit;
    DiskFigures figures;
    std::size_t packets;
    std::size_t removed;  // of the channel's two old hours, oldest first
    std::string error;  // empty: recorded
  };
  const std::vector<Case> cases = {
      {"90.00 % with the segment is not above 90", 90, {100'188, 1'000'000}, 1, 0, ""},
      {"90.01 % is: one file beyond what the segment needs", 90, {100'088, 1'000'000}, 1, 1, ""},
      {"limit 0: still one file per segment", 0, {900'000, 1'000'000}, 1, 1, ""},
      {"no room: everything until it fits, then nothing left to delete", 95, {100, 1'000'000}, 1, 2,
       "Failed to free space for stream ch: No files to remove to free space for stream ch"},
      {"no capacity reported", 50, {0, 0}, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveEnv env;
    env.set_disk_limit(c.limit);
    const auto old1 = seed_hour(env, 0, "ch", at(2024, 6, 1, 0, 0, 0), 1000, at(2024, 6, 1, 0, 59, 0));
    const auto old2 = seed_hour(env, 0, "ch", at(2024, 6, 1, 1, 0, 0), 1000, at(2024, 6, 1, 1, 59, 0), false);
    const auto foreign = seed_hour(env, 0, "other", at(2024, 5, 1, 0, 0, 0), 1000, at(2024, 5, 1, 0, 59, 0));
    auto m = env.manager("ch");
    env.set_fixed_figures(c.figures);
    const auto t = at(2024, 6, 10, 12, 0, 0);
    auto r = env.write_at(m, t, packets(c.packets));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(size_of(env.files("ch", t).dvr), c.packets * 188);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(env.files("ch", t).dvr));
    }
    EXPECT_EQ(hour_present(old1), c.removed < 1);
    EXPECT_EQ(indexes_present(old1), c.removed < 1);
    EXPECT_EQ(hour_present(old2), c.removed < 2);
    EXPECT_TRUE(hour_present(foreign) && indexes_present(foreign));
  }
}

TEST(ArchiveDiskLimit, TheOpenFileAndWhatCannotBeRemovedAreLeft) {
  ArchiveEnv env;
  auto m = env.manager("op");
  const auto t = at(2024, 6, 10, 12, 0, 0);
  const auto open = env.start_hour(m, t, packets(2, 1));
  set_mtime(open.dvr, 1000);  // the oldest of all
  const auto old = seed_hour(env, 0, "op", at(2024, 6, 1, 0, 0, 0), 1000, at(2024, 6, 1, 0, 59, 0));
  // An entry that cannot be removed: a folder with something in it.
  fs::create_directories(old.day_dir / "stuck");
  write_file(old.day_dir / "stuck/x", "x");
  set_mtime(old.day_dir / "stuck", 500);

  env.set_disk_limit(10);
  env.set_fixed_figures({100'000, 1'000'000});
  ASSERT_TRUE(env.write_at(m, t + 5, packets(3, 2)));
  EXPECT_FALSE(hour_present(old));
  EXPECT_TRUE(fs::exists(old.day_dir / "stuck/x"));
  EXPECT_EQ(size_of(open.dvr), 5u * 188);
  EXPECT_EQ(read_file(open.segidx), fmt::format("{},0,6.000,false\n{},376,6.000,false\n", t, t + 5));
}

TEST(ArchiveRetention, FilesOlderThanTheRetentionGoWithTheirIndexesOnEveryRoot) {
  ArchiveEnv env(2);
  auto m = env.manager_on(0, "ret", 24);
  const auto now = at(2024, 5, 2, 12, 0, 0);
  const auto just_old = seed_hour(env, 0, "ret", at(2024, 5, 1, 10, 0, 0), 500, at(2024, 5, 1, 11, 59, 59));
  const auto at_cutoff = seed_hour(env, 0, "ret", at(2024, 5, 1, 11, 0, 0), 500, at(2024, 5, 1, 12, 0, 0));
  const auto other_root = seed_hour(env, 1, "ret", at(2024, 5, 1, 9, 0, 0), 500, at(2024, 5, 1, 9, 59, 0));
  const auto bare = seed_hour(env, 0, "ret", at(2024, 4, 30, 9, 0, 0), 500, at(2024, 4, 30, 9, 59, 0), false);
  const auto foreign = seed_hour(env, 0, "foreign", at(2024, 4, 1, 9, 0, 0), 500, at(2024, 4, 1, 9, 59, 0));

  ASSERT_TRUE(env.write_at(m, now, packets(1)));
  for (const auto* f : {&just_old, &other_root, &bare}) {
    EXPECT_FALSE(hour_present(*f)) << f->dvr;
    EXPECT_FALSE(indexes_present(*f)) << f->dvr;
  }
  EXPECT_TRUE(hour_present(at_cutoff) && indexes_present(at_cutoff));
  EXPECT_TRUE(hour_present(foreign) && indexes_present(foreign));
  EXPECT_TRUE(hour_present(env.files("ret", now)));

  // A second later the file of the cut-off second is old too.
  ASSERT_TRUE(env.write_at(m, now + 1, packets(1)));
  EXPECT_FALSE(hour_present(at_cutoff));
  EXPECT_FALSE(indexes_present(at_cutoff));
}

TEST(ArchiveRetention, TheFileBeingWrittenIsNeverTooOld) {
  // The clock runs years ahead of the file times: every file is old at once.
  ArchiveEnv env;
  auto m = env.manager("open", true, 1);
  const auto t = at(2040, 1, 1, 12, 0, 0);
  ASSERT_TRUE(env.write_at(m, t, packets(1)));
  ASSERT_TRUE(env.write_at(m, t + 5, packets(1)));
  const auto f = env.files("open", t);
  EXPECT_EQ(size_of(f.dvr), 2u * 188);
  EXPECT_TRUE(indexes_present(f));
  // Once the hour is left its files are as old as the others.
  ASSERT_TRUE(env.write_at(m, t + 3600, packets(1)));
  EXPECT_FALSE(hour_present(f));
  EXPECT_FALSE(indexes_present(f));
  EXPECT_TRUE(hour_present(env.files("open", t + 3600)));
}

TEST(ArchiveRetention, NoRetentionPeriodIsNoAgeLimit) {
  for (std::optional<std::uint32_t> hours : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
    ArchiveEnv env;
    auto m = env.manager("keep", true, hours);
    const auto ancient = seed_hour(env, 0, "keep", at(2001, 1, 1, 0, 0, 0), 188, at(2001, 1, 1, 0, 30, 0));
    ASSERT_TRUE(env.write_at(m, at(2024, 6, 10, 12, 0, 0), packets(1)));
    EXPECT_TRUE(hour_present(ancient) && indexes_present(ancient));
  }
}

TEST(ArchiveRetention, EmptyDirectoriesGoOnceAnHour) {
  ArchiveEnv env;
  const auto t0 = at(2024, 6, 10, 12, 0, 0);
  env.set_time(t0);
  auto m = env.manager("dirs", true, 24);
  seed_hour(env, 0, "dirs", at(2024, 5, 1, 10, 0, 0), 188, at(2024, 5, 1, 10, 30, 0));
  // A file where only day folders belong is left alone and keeps its month.
  fs::create_directories(env.root() / "dirs/2024/04");
  write_file(env.root() / "dirs/2024/04/stray", "x");

  ASSERT_TRUE(env.write_at(m, t0 + 10, packets(1)));
  EXPECT_FALSE(fs::exists(env.root() / "dirs/2024/05/01/10.dvr"));
  EXPECT_TRUE(fs::is_directory(env.root() / "dirs/2024/05/01"));  // not an hour yet
  EXPECT_TRUE(fs::is_directory(env.index_root() / "dirs/2024/05/01"));

  ASSERT_TRUE(env.write_at(m, t0 + 3600, packets(1)));
  for (const auto& base : {env.root(), env.index_root()}) {
    EXPECT_FALSE(fs::exists(base / "dirs/2024/05")) << base;
    EXPECT_TRUE(fs::is_directory(base / "dirs/2024/06/10")) << base;
  }
  EXPECT_TRUE(fs::exists(env.root() / "dirs/2024/04/stray"));

  // A channel whose tree is empty loses its folders too, the roots stay.
  const auto base = env.dir() / "bare";
  fs::create_directories(base / "dirs/2023/01/02");
  ArchiveSetup setup{.stream_name = "dirs"};
  ASSERT_TRUE(cleanup_empty_directories(setup, base));
  EXPECT_FALSE(fs::exists(base / "dirs"));
  EXPECT_TRUE(fs::is_directory(base));
}

}  // namespace
}  // namespace pelorin::archive::test
