// The archive map and the chunk listing over archives written by the recorder,
// and over hand-made index files for the figures' edge cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "archive/archive_map.hpp"
#include "archive_env.hpp"
#include "harness/log_capture.hpp"
#include "harness/wait.hpp"

namespace pelorin::archive::test {
namespace {

using namespace std::chrono_literals;

// ordered_json keeps keys in the order they stand in the text, so comparing this list pins the
// field order of the serialized map. Plain json would sort the keys and hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A failed stat is recorded without ending the test; the zeroed struct then yields a time of 0.
timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

class ArchiveMapTest : public ::testing::Test {
 protected:
  // Two roots, so a test can record on one and look from a manager that belongs to the other.
  ArchiveMapTest() : env_(2) {}

  // Blocks the test thread until the map is built. Tests that must act while a build is waiting
  // call build_chunk_index themselves.
  std::expected<ArchiveMap, std::string> build(const ArchiveManager& m) {
    return env_.rt().block_on(build_chunk_index(m.setup(), lock_));
  }
  // Goes through the serializer and back, so the checks see field names, order and number forms as
  // a client would.
  nlohmann::ordered_json map_json(const ArchiveManager& m) {
    auto map = build(m);
    EXPECT_TRUE(map.has_value()) << map.error();
    return nlohmann::ordered_json::parse(serialize_archive_map(*map));
  }
  // An hour's index file written by hand below the channel's index tree.
  fs::path index_file(const std::string& name, const std::string& day_path, const std::string& file,
                      const std::string& text) {
    // The day path may be any three directory names; the tests use this to make days that are not
    // dates.
    const fs::path dir = env_.index_root() / name / day_path;
    fs::create_directories(dir);
    pelorin::test::write_file(dir / file, text);
    return dir / file;
  }
  // Writes below the manager's own root, where the map looks for the data file that shares the
  // index file's stem.
  void data_file(const ArchiveManager& m, const std::string& day_path, const std::string& file, std::size_t bytes) {
    const fs::path dir = env_.root(m.path_index()) / m.stream_name() / day_path;
    fs::create_directories(dir);
    pelorin::test::write_file(dir / file, std::string(bytes, '\x47'));
  }

  ArchiveEnv env_;
  // Destroyed before env_ stops its runtime, so a test has to let its tasks finish with the lock
  // before it returns.
  runtime::AsyncMutex lock_;
};

TEST_F(ArchiveMapTest, RecordedHoursDaysAndTheGapBetweenThem) {
  auto m = env_.manager_on(1, "news");
  const auto seg = packets(10);  // 1880 bytes
  // Four segments in three hours of two days: two that adjoin at 07:00, one at 10:00, and one just
  // after midnight.
  for (auto t : {at(2024, 6, 10, 7, 0, 0), at(2024, 6, 10, 7, 0, 6), at(2024, 6, 10, 10, 0, 0),
                 at(2024, 6, 11, 0, 0, 3)})
    ASSERT_TRUE(env_.write_at(m, t, seg, 6.0));
  const auto hour7 = env_.files("news", at(2024, 6, 10, 7, 0, 0), 1);
  // Taken before the map is built, to be compared with the file after the build.
  const std::string recorder_cidx = pelorin::test::read_file(hour7.cidx);

  auto j = map_json(m);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"stream_name", "total_duration_secs", "total_size_bytes",
                                                  "total_segments", "total_iframes", "first_timestamp",
                                                  "last_timestamp", "first_time", "last_time", "days", "gaps"}));
  EXPECT_EQ(j["stream_name"], "news");
  EXPECT_EQ(j["total_segments"], 4);
  EXPECT_EQ(j["total_size_bytes"], 4 * 1880);
  EXPECT_EQ(j["total_duration_secs"], 24.0);
  EXPECT_EQ(j["first_timestamp"], at(2024, 6, 10, 7, 0, 0));
  // The last timestamp is where the last segment starts, not where it ends six seconds later.
  EXPECT_EQ(j["last_timestamp"], at(2024, 6, 11, 0, 0, 3));
  EXPECT_EQ(j["first_time"], "2024-06-10T07:00:00+00:00");
  EXPECT_EQ(j["last_time"], "2024-06-11T00:00:03+00:00");
  ASSERT_EQ(j["days"].size(), 2u);
  const auto& day = j["days"][0];
  EXPECT_EQ(keys_of(day), (std::vector<std::string>{"date", "hours", "total_segments", "total_size_bytes",
                                                    "total_duration_secs", "coverage_percent"}));
  EXPECT_EQ(day["date"], "2024-06-10");
  EXPECT_EQ(day["total_segments"], 3);
  // 18 / 86400 × 100 is 0.0208, rounded to two decimals.
  EXPECT_EQ(day["coverage_percent"], 0.02);  // 18 s of a day
  ASSERT_EQ(day["hours"].size(), 2u);
  const auto& h7 = day["hours"][0];
  EXPECT_EQ(keys_of(h7),
            (std::vector<std::string>{"hour", "segment_count", "iframe_count", "size_bytes", "duration_secs",
                                      "first_timestamp", "last_timestamp", "first_time", "last_time",
                                      "dvr_file_exists", "dvr_file_size", "avg_segment_size", "avg_bitrate_kbps"}));
  EXPECT_EQ(h7["hour"], 7);
  EXPECT_EQ(h7["segment_count"], 2);
  EXPECT_EQ(h7["size_bytes"], 3760);
  EXPECT_EQ(h7["duration_secs"], 12.0);
  EXPECT_EQ(h7["last_timestamp"], at(2024, 6, 10, 7, 0, 6));
  EXPECT_EQ(h7["dvr_file_exists"], true);
  EXPECT_EQ(h7["dvr_file_size"], 3760);
  EXPECT_EQ(h7["avg_segment_size"], 1880);
  // The bitrate is cut to a whole number, not rounded: 2.507 becomes 2.
  EXPECT_EQ(h7["avg_bitrate_kbps"], 2);  // 3760 × 8 / 12 / 1000 = 2.5
  EXPECT_EQ(day["hours"][1]["hour"], 10);
  EXPECT_EQ(j["days"][1]["date"], "2024-06-11");

  // The second gap runs over midnight, from 10:00:06 to 00:00:03, so gaps are found across hours
  // and days alike.
  ASSERT_EQ(j["gaps"].size(), 2u);
  // The segment at 07:00:06 lasts 6 s, so the gap opens at 07:00:12; three hours less 12 s is
  // 10788 s. Comparing dumps pins the key order too.
  EXPECT_EQ(j["gaps"][0].dump(), nlohmann::ordered_json({{"start_time", "2024-06-10T07:00:12+00:00"},
                                                         {"end_time", "2024-06-10T10:00:00+00:00"},
                                                         {"start_timestamp", at(2024, 6, 10, 7, 0, 12)},
                                                         {"end_timestamp", at(2024, 6, 10, 10, 0, 0)},
                                                         {"duration_secs", 10788.0}})
                                     .dump());

  // The recorder's .cidx already says what the .segidx says: it is left alone.
  EXPECT_EQ(pelorin::test::read_file(hour7.cidx), recorder_cidx);
}

TEST_F(ArchiveMapTest, ChunkIndexRewrittenOnlyWhenItWouldChange) {
  auto m = env_.manager_on(0, "ch");
  ASSERT_TRUE(env_.write_at(m, at(2024, 6, 10, 7, 0, 0), packets(4), 6.0));
  ASSERT_TRUE(env_.write_at(m, at(2024, 6, 10, 7, 0, 6), packets(6), 6.0));
  const auto f = env_.files("ch", at(2024, 6, 10, 7, 0, 0));
  // The recorder's own bytes are the reference: a rebuild from the .segidx has to give exactly the
  // same file.
  const std::string right = pelorin::test::read_file(f.cidx);

  pelorin::test::write_file(f.cidx, "CIDX");  // damaged
  ASSERT_TRUE(build(m));
  EXPECT_EQ(pelorin::test::read_file(f.cidx), right);

  const timespec before = mtime_of(f.cidx);
  // An mtime far in the past makes a rewrite visible even when the bytes come out the same, since
  // writing would set it to the current time.
  set_mtime(f.cidx, 1000);
  ASSERT_TRUE(build(m));
  ASSERT_TRUE(build(m));
  EXPECT_EQ(mtime_of(f.cidx).tv_sec, 1000);
  (void)before;

  // A missing one is made.
  fs::remove(f.cidx);
  ASSERT_TRUE(build(m));
  EXPECT_EQ(pelorin::test::read_file(f.cidx), right);
  auto hour = read_chunk_index_file(f.cidx, 7, "2024/06/10");
  ASSERT_TRUE(hour);
  // The .segidx holds offsets but no sizes, and the last segment has no next offset to subtract
  // from. Its size comes from the data file: 1880 bytes less the offset 752 is 1128.
  EXPECT_EQ(hour->entries.at(1).size, 6 * 188u);
}

TEST_F(ArchiveMapTest, WaitsForTheArchiveLockHourByHour) {
  auto m = env_.manager_on(0, "locked");
  ASSERT_TRUE(env_.write_at(m, at(2024, 6, 10, 7, 0, 0), packets(4)));
  // With the lock held here, the build started below cannot get through its first hour.
  auto held = env_.rt().block_on(lock_.lock());
  // Shared by the test and the detached task, so the result has a place to go even if the test
  // body ends first.
  struct Pending {
    std::atomic<bool> done{false};
    std::expected<ArchiveMap, std::string> map;
  };
  auto pending = std::make_shared<Pending>();
  // The lambda captures nothing: a coroutine's frame keeps copies of its parameters, while
  // captures would stay behind in the lambda object. The lock is passed by reference, so it must
  // outlive the task.
  auto task = [](std::shared_ptr<const ArchiveSetup> s, runtime::AsyncMutex& lock,
                 std::shared_ptr<Pending> out) -> runtime::Task<void> {
    out->map = co_await build_chunk_index(std::move(s), lock);
    // Set after the map is stored. The atomic store publishes the map to the test thread, which
    // reads it only once it has seen done.
    out->done = true;
  };
  runtime::spawn_detached(env_.rt().executor(), task(m.setup(), lock_, pending), "map");
  // Long enough for a build that ignored the lock to finish, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(pending->done);
  held.unlock();
  // Polls for at most about two seconds, 200 times 10 ms.
  for (int i = 0; i < 200 && !pending->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pending->done);
  ASSERT_TRUE(pending->map);
  EXPECT_EQ(pending->map->total_segments, 1u);
  // Nothing is held once it is done.
  EXPECT_TRUE(lock_.try_lock().has_value());
}

// A map request cancelled while its hour job waits: the job never rewrites the
// .cidx while the recorder works on the hour, and runs to its end afterwards.
TEST_F(ArchiveMapTest, ACancelledMapNeverRewritesWhileTheRecorderWrites) {
  auto m = env_.manager_on(0, "busy");
  const auto t = at(2024, 6, 10, 7, 0, 0);
  ASSERT_TRUE(env_.write_at(m, t, packets(4)));
  const auto f = env_.files("busy", t);
  // Forty bytes that are no valid chunk index, so the job has a reason to rewrite the file and a
  // rewrite can be told from the original.
  const std::string damaged(40, 'x');
  pelorin::test::write_file(f.cidx, damaged);
  std::unique_lock recording(m.writer()->busy);  // the recorder is in the middle of a segment

  // Unlike build(), this passes the writer, whose busy mutex keeps the hour job and the recorder
  // apart. The archive lock alone does not stand for a segment being written.
  auto request = runtime::spawn(env_.rt().executor(), build_chunk_index(m.setup(), lock_, m.writer()), "map");
  // The request takes the archive lock and hands the hour to the pool.
  ASSERT_TRUE(pelorin::test::eventually([&] { return !lock_.try_lock().has_value(); }, 5s));
  // A cancelled request still waits for its pool job, so it ends only after the recorder.
  request.abort();
  // Whatever the job does now, the .cidx stays as the recorder left it while it works.
  for (int i = 0; i < 50; ++i) {
    // Fifty samples 20 ms apart watch the file for about a second after the abort.
    ASSERT_EQ(pelorin::test::read_file(f.cidx), damaged) << "sample " << i;
    std::this_thread::sleep_for(20ms);
  }
  // Has to come before the join: the request waits for its job and the job waits for this mutex,
  // so joining first would only run into the timeout.
  recording.unlock();
  ASSERT_TRUE(env_.rt().block_on(request.join_for(5s)).has_value());
  // Cancelling does not withdraw the job: once the recorder is done, the damaged file is still
  // replaced.
  EXPECT_TRUE(pelorin::test::eventually([&] { return pelorin::test::read_file(f.cidx) != damaged; }, 5s));
  auto index = read_chunk_index_file(f.cidx, 7, "2024/06/10");
  EXPECT_TRUE(index.has_value());
}

TEST_F(ArchiveMapTest, ChannelWithoutIndexDirectoryGetsTheEmptyMap) {
  // A channel with archiving off, so no index tree is there to read. That counts as an empty
  // archive, not as an error.
  auto m = env_.manager("quiet", false);
  auto map = build(m);
  ASSERT_TRUE(map);
  // The exact text pins what an empty map looks like: durations as 0.0, times as null and lists as
  // [] rather than left out.
  EXPECT_EQ(serialize_archive_map(*map),
            R"({"stream_name":"quiet","total_duration_secs":0.0,"total_size_bytes":0,"total_segments":0,)"
            R"("total_iframes":0,"first_timestamp":null,"last_timestamp":null,"first_time":null,"last_time":null,)"
            R"("days":[],"gaps":[]})");
}

TEST_F(ArchiveMapTest, FiguresFromHandMadeIndexes) {
  auto m = env_.manager_on(0, "hand");
  // Names out of path order, a sign, and a stem that is no number.
  index_file("hand", "2024/05/01", "7.segidx", "1000,0,1.500,true\n1012,100,2.000,false\n");
  index_file("hand", "2024/05/01", "10.segidx", "1100,0,1.000,false\n1111,50,1.000,false\n");
  // The signed stem is read as hour 9, and an empty index still makes an hour, with no segments.
  index_file("hand", "2024/05/01", "+9.segidx", "");
  // A stem that is no number counts as hour 0, but its data file is still found under the original
  // stem, abc.dvr.
  index_file("hand", "2024/05/01", "abc.segidx", "5000,0,8.000,true\n");
  data_file(m, "2024/05/01", "abc.dvr", 1'000'000);
  // Not a year: a plain file; a directory of any name is one.
  pelorin::test::write_file(env_.index_root() / "hand" / "README", "x");
  // The three directory names are joined with dashes into the date, whatever they are. The 90000 s
  // duration is longer than a day, to reach the coverage cap.
  index_file("hand", "notes/a/b", "3.segidx", "200000,0,90000.000,false\n");
  // A day directory without hour files is left out.
  fs::create_directories(env_.index_root() / "hand" / "2024" / "05" / "02");

  auto j = map_json(m);
  ASSERT_EQ(j["days"].size(), 2u);
  const auto& day = j["days"][0];
  EXPECT_EQ(day["date"], "2024-05-01");
  std::vector<int> hours;
  for (const auto& h : day["hours"]) hours.push_back(h["hour"]);
  // Sorted by hour number; sorted by name, 10 would come before 7 and abc last.
  EXPECT_EQ(hours, (std::vector<int>{0, 7, 9, 10}));

  const auto& abc = day["hours"][0];
  EXPECT_EQ(abc["size_bytes"], 1'000'000);
  EXPECT_EQ(abc["avg_bitrate_kbps"], 1000);
  EXPECT_EQ(abc["iframe_count"], 1);
  EXPECT_EQ(abc["dvr_file_exists"], true);
  EXPECT_EQ(abc["dvr_file_size"], 1'000'000);
  // The hour without segments: its averages would divide by zero and are given as 0.
  const auto& empty = day["hours"][2];
  EXPECT_EQ(empty["segment_count"], 0);
  EXPECT_EQ(empty["duration_secs"], 0.0);
  EXPECT_EQ(empty["avg_bitrate_kbps"], 0);
  EXPECT_EQ(empty["avg_segment_size"], 0);
  EXPECT_EQ(empty["first_time"], "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(empty["dvr_file_exists"], false);
  EXPECT_EQ(j["first_timestamp"], 0);  // pulled down by the empty hour

  EXPECT_EQ(j["days"][1]["date"], "notes-a-b");
  // 90000 / 86400 would be 104.17 %, so the figure is capped at 100.
  EXPECT_EQ(j["days"][1]["coverage_percent"], 100.0);

  // 1000 + 1.5 s ends at 1001: 11 s to 1012 is a gap; 1100 + 1 s to 1111 is 10 s, none.
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  for (const auto& g : j["gaps"]) gaps.emplace_back(g["start_timestamp"], g["end_timestamp"]);
  // Chunks are ordered by time over the whole archive, so the one at 5000 comes after 1111
  // although its hour 0 is listed first. Each gap starts at the chunk's end cut to whole seconds.
  EXPECT_EQ(gaps, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {1001, 1012}, {1014, 1100}, {1112, 5000}, {5008, 200000}}));
  // 1.5 + 2 + 1 + 1 + 8 + 90000.
  EXPECT_EQ(j["total_duration_secs"], 90013.5);
}

TEST_F(ArchiveMapTest, GapRules) {
  using P = std::vector<std::pair<std::int64_t, double>>;
  auto starts = [](P chunks) {
    std::vector<std::int64_t> out;
    for (const auto& g : find_gaps(std::move(chunks))) out.push_back(g.start_timestamp);
    return out;
  };
  // 105.9 is cut to 105, and 116 is 11 s later, over the 10 s allowed. In the next case 105 to 115
  // is exactly 10 s, which is no gap.
  EXPECT_EQ(starts({{100, 5.9}, {116, 1}}), std::vector<std::int64_t>{105});
  EXPECT_EQ(starts({{100, 5.0}, {115, 1}}), std::vector<std::int64_t>{});
  EXPECT_EQ(starts({{116, 1}, {100, 5.9}}), std::vector<std::int64_t>{105});  // sorted first
  // Casting NaN or 1e300 straight to an integer is undefined in C++, so both need handling of
  // their own: NaN adds nothing to the start, and a huge duration reaches past any later chunk.
  EXPECT_EQ(starts({{100, std::nan("")}, {111, 1}}), std::vector<std::int64_t>{100});
  EXPECT_EQ(starts({{100, 1e300}, {200, 1}}), std::vector<std::int64_t>{});
  // 0.125 is exact in binary, so this is a true tie and shows that halves round up, not to even.
  EXPECT_EQ(round2(0.125), 0.13);
  EXPECT_EQ(round2(49.999), 50.0);
}

TEST_F(ArchiveMapTest, UnreadableHourIsSkippedAndBrokenTreeFails) {
  auto m = env_.manager_on(0, "bad");
  index_file("bad", "2024/05/01", "08.segidx", "100,0,1.000,true\n");
  // A directory with an index file's name is listed like one but cannot be read as one.
  fs::create_directories(env_.index_root() / "bad" / "2024" / "05" / "01" / "09.segidx");  // unreadable
  pelorin::test::CapturedLogs logs;
  auto j = map_json(m);
  ASSERT_EQ(j["days"][0]["hours"].size(), 1u);
  EXPECT_EQ(j["days"][0]["hours"][0]["hour"], 8);
  EXPECT_EQ(logs.count("Failed to load segidx "), 1u);

  // A path beyond the roots: no data file is looked for.
  const ArchiveSetup beyond{.stream_name = "bad", .archive_paths = {}, .path_index = 0,
                            .index_root = env_.index_root()};
  auto record = read_archive_hour(beyond, IndexDay{"2024", "05", "01", {}, {}},
                                  env_.index_root() / "bad/2024/05/01/08.segidx");
  // The hour is still read from its index; only the figures of the data file are lacking.
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->dvr_file_exists);

  // One bad hour is skipped, but a channel path that cannot be listed as a directory fails the
  // whole map.
  fs::remove_all(env_.index_root() / "bad");
  pelorin::test::write_file(env_.index_root() / "bad", "not a directory");
  auto failed = build(m);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to read index dir: ")) << failed.error();
}

// ---- chunk listing

TEST(ArchiveChunkWindow, Periods) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string period;
    std::int64_t start, duration;
  };
  // Names match exactly, including case; whatever is not known falls back to one hour. For max,
  // the duration -1 means no upper bound.
  for (const auto& c : std::vector<Case>{{"1hour", now - 3600, 3600},
                                         {"12hour", now - 43200, 43200},
                                         {"24hour", now - 86400, 86400},
                                         {"max", 0, -1},
                                         {"2hour", now - 3600, 3600},
                                         {"1h", now - 3600, 3600},
                                         {"MAX", now - 3600, 3600}}) {
    auto w = chunk_window(c.period, now);
    EXPECT_EQ(w.start, c.start) << c.period;
    EXPECT_EQ(w.duration, c.duration) << c.period;
  }
}

// Gives the listing tests a suite name of their own while they share the fixture's helpers.
class ChunkListingTest : public ArchiveMapTest {};

TEST_F(ChunkListingTest, RecordedChunksOfTheWindow) {
  auto m = env_.manager_on(0, "live");
  const std::int64_t t0 = at(2024, 5, 1, 23, 50, 0);
  ASSERT_TRUE(env_.write_at(m, t0, packets(3, 0x00), 5.5));
  ASSERT_TRUE(env_.write_at(m, t0 + 6, packets(5), 6.0));
  ASSERT_TRUE(env_.write_at(m, at(2024, 5, 2, 0, 10, 0), packets(2), 6.0));  // the next day
  const std::int64_t now = at(2024, 5, 2, 0, 20, 0);

  // The window runs from 23:20 to 00:20, so the listing has to read the index folders of two days.
  auto chunks = list_archive_chunks(*m.setup(), chunk_window("1hour", now), now);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 3u);
  // A 5.5 s segment: end_time keeps the half second, while end_timestamp is cut to t0 + 5.
  EXPECT_EQ(serialize_archive_chunks({chunks->front()}),
            fmt::format(R"([{{"start_time":"2024-05-01T23:50:00+00:00","end_time":"2024-05-01T23:50:05.500+00:00",)"
                        R"("start_timestamp":{},"end_timestamp":{},"size":564,"status":"complete","iframe":false,)"
                        R"("duration_ms":5500,"byte_offset":0}}])",
                        t0, t0 + 5));
  EXPECT_EQ((*chunks)[1].byte_offset, 564u);
  EXPECT_EQ((*chunks)[1].size, 940u);
  EXPECT_EQ((*chunks)[2].start_timestamp, at(2024, 5, 2, 0, 10, 0));

  // The window's bounds are inclusive.
  auto narrow = list_archive_chunks(*m.setup(), ChunkWindow{t0 + 6, 0}, now);
  ASSERT_TRUE(narrow);
  // Start and end are both t0 + 6 here, so just the segment that starts in that very second fits.
  ASSERT_EQ(narrow->size(), 1u);
  EXPECT_EQ(narrow->front().start_timestamp, t0 + 6);

  // A damaged .cidx: read from the .segidx; without the data file every chunk is missing.
  const auto f = env_.files("live", t0);
  pelorin::test::write_file(f.cidx, std::string(32, 'x'));
  fs::remove(f.dvr);
  auto fallback = list_archive_chunks(*m.setup(), chunk_window("24hour", now), now);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 3u);
  // Without the data file the size still follows from the index: the next offset, 564, less 0.
  EXPECT_EQ((*fallback)[0].size, 564u);
  EXPECT_EQ((*fallback)[0].status, "missing");
  // This chunk belongs to the hour after midnight, whose data file was not removed.
  EXPECT_EQ((*fallback)[2].status, "complete");

  // Root index past the roots: all missing.
  ArchiveSetup beyond = *m.setup();
  // Changes a copy; the manager's own setup stays as it was.
  beyond.path_index = 5;
  auto all_missing = list_archive_chunks(beyond, chunk_window("max", now), now);
  ASSERT_TRUE(all_missing);
  EXPECT_EQ(all_missing->size(), 3u);
  for (const auto& c : *all_missing) EXPECT_EQ(c.status, "missing");
}

// An hour continued on another root after a restart: the listing and the map find
// its data file there, as extraction does.
TEST_F(ChunkListingTest, AnHourOnAnotherRootIsComplete) {
  auto first = env_.manager_on(1, "moved");
  const std::int64_t t0 = at(2024, 5, 1, 10, 0, 0);
  ASSERT_TRUE(env_.write_at(first, t0, packets(3)));
  ASSERT_TRUE(fs::exists(env_.files("moved", t0, 1).dvr));
  auto again = env_.manager_on(0, "moved");  // the restarted channel's own root is root 0
  ASSERT_TRUE(env_.write_at(again, t0 + 6, packets(2)));
  ASSERT_FALSE(fs::exists(env_.files("moved", t0, 0).dvr));  // the hour went on on root 1
  const std::int64_t now = t0 + 60;
  auto chunks = list_archive_chunks(*again.setup(), chunk_window("1hour", now), now);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  for (const auto& c : *chunks) EXPECT_EQ(c.status, "complete") << c.start_time;
  auto map = map_json(again);
  ASSERT_EQ(map["days"].size(), 1u);
  EXPECT_EQ(map["days"][0]["hours"][0]["dvr_file_exists"], true);
  // Both recorders' packets, 3 and 2, are in the one file on root 1.
  EXPECT_EQ(map["days"][0]["hours"][0]["dvr_file_size"], 5u * 188);
}

TEST_F(ChunkListingTest, SizeZeroIsMissingAndLongListsAreThinned) {
  auto m = env_.manager_on(0, "many");
  const std::int64_t hour = at(2024, 5, 1, 10, 0, 0);
  std::string lines = fmt::format("{},0,1.000,false\n{},0,1.000,false\n", hour, hour + 1);
  index_file("many", "2024/05/01", "10.segidx", lines);
  data_file(m, "2024/05/01", "10.dvr", 376);
  auto zero = list_archive_chunks(*m.setup(), ChunkWindow{hour, 3600}, hour + 10);
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 2u);
  EXPECT_EQ((*zero)[0].status, "missing");  // same offset as the next: no bytes
  // The last chunk runs from its offset 0 to the end of the file, so it has all 376 bytes.
  EXPECT_EQ((*zero)[1].status, "complete");

  lines.clear();
  // Ten chunks a second reach 2499 s past the hour, inside the window of 3600 s. They lie beyond
  // the given now as well, which does not cut the list.
  for (int i = 0; i < 25000; ++i) lines += fmt::format("{},{},0.100,false\n", hour + i / 10, i * 188);
  index_file("many", "2024/05/01", "10.segidx", lines);
  auto thinned = list_archive_chunks(*m.setup(), ChunkWindow{hour, 3600}, hour + 10);
  ASSERT_TRUE(thinned);
  // Every third chunk is kept, from index 0 to 24999: 24999 / 3 + 1 = 8334.
  ASSERT_EQ(thinned->size(), 8334u);
  EXPECT_EQ((*thinned)[1].byte_offset, 3u * 188);
  EXPECT_EQ((*thinned)[2].byte_offset, 6u * 188);
}

TEST_F(ChunkListingTest, NoIndexDirectoryIsAnEmptyList) {
  auto m = env_.manager("none", false);
  auto chunks = list_archive_chunks(*m.setup(), chunk_window("max", 1'700'000'000), 1'700'000'000);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(serialize_archive_chunks(*chunks), "[]");
}

}  // namespace
}  // namespace pelorin::archive::test
