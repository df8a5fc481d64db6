// The archive writer on real files with a clock the test sets: the hour's
// files, their indexes, restarts, damaged range files, failed writes and the
// archive switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "archive_env.hpp"
#include "harness/media.hpp"
#include "index_checks.hpp"

namespace pelorin::archive::test {
namespace {

using pelorin::test::read_file;
using pelorin::test::write_file;

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string line(std::int64_t ts, std::uint64_t offset, const char* duration = "6.000", bool iframe = false) {
  return fmt::format("{},{},{},{}\n", ts, offset, duration, iframe);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveWriter, HoursAndDaysRollOverIntoTheirOwnFiles) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto a = packets(2, 1), b = packets(3, 2), c = packets(1, 3), d = packets(4, 4), e = packets(2, 5);
  const auto t1 = at(2024, 6, 10, 7, 59, 59), t2 = t1 + 1;               // hour 07, then hour 08
  const auto t3 = at(2024, 6, 10, 23, 59, 58), t4 = at(2024, 6, 11, 0, 0, 2);  // the day turns

  ASSERT_TRUE(env.write_at(m, t1, a));
  const auto h07 = env.files("news", t1);
  EXPECT_EQ(h07.dvr, env.root() / "news/2024/06/10/07.dvr");
  EXPECT_EQ(h07.segidx, env.index_root() / "news/2024/06/10/07.segidx");
  write_file(h07.idx, "damaged");  // completed again when the hour is left
  ASSERT_TRUE(env.write_at(m, t2, b));
  ASSERT_TRUE(env.write_at(m, t3, c));
  write_file(env.files("news", t3).idx, "damaged");
  ASSERT_TRUE(env.write_at(m, t4, d, 0.0333));
  ASSERT_TRUE(env.write_at(m, t4 + 10, e, 6.006));

  struct Hour {
    std::int64_t t;
    std::string data;
    std::string segidx;
    std::string idx;
  };
  const std::vector<Hour> hours = {
      {t1, text_of(a), line(t1, 0), fmt::format("{},{}", t1, t1)},
      {t2, text_of(b), line(t2, 0), fmt::format("{},{}", t2, t2)},
      {t3, text_of(c), line(t3, 0), fmt::format("{},{}", t3, t3)},
      {t4, text_of(d) + text_of(e), line(t4, 0, "0.033") + line(t4 + 10, d.size(), "6.006"),
       fmt::format("{},{}", t4, t4 + 10)},
  };
  for (const auto& h : hours) {
    const auto f = env.files("news", h.t);
    SCOPED_TRACE(f.dvr.string());
    EXPECT_EQ(read_file(f.dvr), h.data);
    EXPECT_EQ(read_file(f.segidx), h.segidx);
    EXPECT_EQ(read_file(f.idx), h.idx);
    expect_hour_consistent(f.dvr, f.segidx, f.cidx);
  }
  EXPECT_EQ(names_in(env.index_root() / "news/2024/06/10"),
            (std::vector<std::string>{"07.cidx", "07.idx", "07.parts", "07.segidx", "08.cidx", "08.idx", "08.parts",
                                      "08.segidx", "23.cidx", "23.idx", "23.parts", "23.segidx"}));
  EXPECT_EQ(names_in(env.root() / "news/2024/06/11"), std::vector<std::string>{"00.dvr"});
  EXPECT_EQ(m.current_file(), env.files("news", t4).dvr);
  EXPECT_EQ(m.current_offset(), d.size() + e.size());
}

TEST(ArchiveWriter, BrokenSegmentsChangeNoFileAndEmptyOnesAreIndexed) {
  ArchiveEnv env;
  auto m = env.manager("chk");
  const auto t = at(2024, 6, 10, 9, 0, 0);
  const auto f = env.start_hour(m, t, packets(2));
  const std::string dvr = read_file(f.dvr), segidx = read_file(f.segidx), cidx = read_file(f.cidx);

  auto bad_sync = packets(2);
  bad_sync[188] = 0x46;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"100 bytes", std::vector<std::uint8_t>(100, 0x47),
                                          "Invalid segment data size for stream chk"},
                                         {"second packet 0x46", bad_sync, "Invalid TS packet for stream chk"}}) {
    auto r = env.write_at(m, t + 5, c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(f.dvr), dvr) << c.name;
    EXPECT_EQ(read_file(f.segidx), segidx) << c.name;
    EXPECT_EQ(read_file(f.cidx), cidx) << c.name;
  }

  // An empty segment: a line at the current offset, an entry of size 0, no data.
  ASSERT_TRUE(env.write_at(m, t + 6, {}, 2.0));
  EXPECT_EQ(read_file(f.dvr), dvr);
  EXPECT_EQ(read_file(f.segidx), segidx + line(t + 6, 376, "2.000"));
  auto index = read_chunk_index_file(f.cidx, 9, "");
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->entries[1].size, 0u);
  EXPECT_EQ(index->entries[1].offset, 376u);
}

TEST(ArchiveWriter, AnHourWhoseFileCannotBeOpenedIsTriedAgainWithTheNextSegment) {
  ArchiveEnv env;
  auto m = env.manager("blk");
  const auto t = at(2024, 6, 10, 9, 59, 50);
  const auto h09 = env.start_hour(m, t, packets(1));
  // Something that is no file stands where the next hour's data file goes.
  const auto h10 = env.files("blk", t + 20);
  fs::create_directories(h10.dvr);
  auto r = env.write_at(m, t + 20, packets(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to open " + h10.dvr.string() + " for stream blk: ")) << r.error();
  EXPECT_EQ(read_file(h09.segidx), line(t, 0));

  fs::remove(h10.dvr);
  ASSERT_TRUE(env.write_at(m, t + 25, packets(2)));
  EXPECT_EQ(read_file(h10.segidx), line(t + 25, 0));
  EXPECT_EQ(read_file(h09.idx), fmt::format("{},{}", t, t));
  expect_hour_consistent(h10.dvr, h10.segidx, h10.cidx);
}

TEST(ArchiveWriter, RestartGoesOnInTheHoursFileOnWhicheverRootHoldsIt) {
  ArchiveEnv env(2);
  const auto t = at(2024, 6, 10, 10, 30, 0);
  auto m = env.manager_on(0, "rs");
  // Before the restart the hour was recorded on root 1 and reached 10,000,000 bytes.
  const auto before = env.files("rs", t, 1);
  fs::create_directories(before.day_dir);
  fs::create_directories(before.index_day_dir);
  { std::ofstream(before.dvr) << '\x47'; }
  fs::resize_file(before.dvr, 10'000'000);
  write_file(before.idx, fmt::format("{},{}", t - 1800, t - 60));
  write_file(before.segidx, line(t - 1800, 0));

  ASSERT_TRUE(env.write_at(m, t, packets(2)));
  EXPECT_EQ(size_of(before.dvr), 10'000'376u);
  EXPECT_FALSE(fs::exists(env.files("rs", t, 0).dvr));
  EXPECT_EQ(read_file(before.segidx), line(t - 1800, 0) + line(t, 10'000'000));
  EXPECT_EQ(read_file(before.idx), fmt::format("{},{}", t - 1800, t));
  EXPECT_EQ(m.current_file(), before.dvr);

  // The next hour is the channel's own root again.
  ASSERT_TRUE(env.write_at(m, t + 1800, packets(1)));
  EXPECT_TRUE(fs::exists(env.files("rs", t + 1800, 0).dvr));
  EXPECT_EQ(read_file(before.idx), fmt::format("{},{}", t - 1800, t));
}

TEST(ArchiveWriter, RangeFileIsReplacedWholeAndRepairedWhenDamaged) {
  ArchiveEnv env;
  auto m = env.manager("rng");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    std::string held;  // the .idx between the hour's two segments
    std::string want;  // after the second: {0} the first segment's second, {1} the second's
  };
  const std::vector<Case> cases = {
      {"abc", "{0},{1}"},      // not two fields: ignored
      {"100,xyz", "{0},{1}"},  // two fields, not both numbers: logged and rewritten
      {"x,200", "{0},{1}"},
      {"", "{0},{1}"},
      {"100,200", "100,{1}"},  // the file's start, the later end
      {"100,99999999999", "100,99999999999"},
  };
  std::int64_t t = at(2024, 6, 10, 0, 10, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    ASSERT_TRUE(env.write_at(m, t, packets(1)));
    const auto f = env.files("rng", t);
    write_file(f.idx, c.held);
    ASSERT_TRUE(env.write_at(m, t + 5, packets(1)));
    const std::string want = fmt::format(fmt::runtime(c.want), t, t + 5);
    EXPECT_EQ(read_file(f.idx), want);
    // Replaced through a file beside it, nothing of which is left over.
    for (const auto& n : names_in(f.index_day_dir)) EXPECT_FALSE(n.ends_with(".tmp")) << n;
    t += 3600;
  }
  // A new range file has the archive's mode less the umask; a replacement keeps the mode it had.
  const auto f = env.files("rng", t);
  ASSERT_TRUE(env.write_at(m, t, packets(1)));
  struct stat st {};
  ASSERT_EQ(::stat(f.idx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(f.dvr.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  fs::permissions(f.idx, fs::perms(0640));
  ASSERT_TRUE(env.write_at(m, t + 1, packets(1)));
  ASSERT_EQ(::stat(f.idx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ArchiveWriter, AFailedWriteIsCutBackSoLaterOffsetsHoldTheirSegments) {
  ArchiveEnv env;
  auto m = env.manager("cut");
  const auto t = at(2024, 6, 10, 11, 0, 0);
  const auto f = env.start_hour(m, t, packets(20, 1));
  const std::uint64_t good = size_of(f.dvr);

  // Files may not grow past 1000 bytes beyond the data file: the next segment
  // of 10 packets is written in part, then refused.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = good + 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = env.write_at(m, t + 5, packets(10, 2));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to write to " + f.dvr.string() + " for stream cut: ")) << r.error();
  EXPECT_EQ(size_of(f.dvr), good);
  EXPECT_EQ(m.current_offset(), good);

  ASSERT_TRUE(env.write_at(m, t + 10, packets(3, 3)));
  EXPECT_EQ(read_file(f.segidx), line(t, 0) + line(t + 10, good));
  EXPECT_EQ(read_file(f.dvr), text_of(packets(20, 1)) + text_of(packets(3, 3)));
  expect_hour_consistent(f.dvr, f.segidx, f.cidx);
}

// A job that outlived its manager across a channel restart still appends to the
// hour the new manager records: every indexed offset holds its own segment's bytes.
TEST(ArchiveWriter, AnotherWriterOfTheHourNeverShiftsTheIndexedOffsets) {
  ArchiveEnv env;
  auto before = env.manager("two");
  const auto t = at(2024, 6, 10, 11, 0, 0);
  const auto f = env.start_hour(before, t, packets(2, 1));
  auto after = env.manager("two");
  struct Step {
    ArchiveManager* m;
    std::size_t n;
    std::uint8_t fill;
  };
  const std::vector<Step> steps = {{&after, 3, 2}, {&before, 4, 3}, {&after, 5, 4}, {&before, 1, 5}};
  std::vector<std::string> written = {text_of(packets(2, 1))};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(env.write_at(*steps[i].m, t + 5 * static_cast<std::int64_t>(i + 1), packets(steps[i].n, steps[i].fill)));
    written.push_back(text_of(packets(steps[i].n, steps[i].fill)));
    // After every segment, every line names its own bytes.
    const auto lines = segidx_entries(f.segidx);
    const std::string data = read_file(f.dvr);
    ASSERT_EQ(lines.size(), written.size());
    for (std::size_t k = 0; k < lines.size(); ++k)
      EXPECT_EQ(data.substr(lines[k].offset, written[k].size()), written[k]) << "after step " << i << ", line " << k;
  }
  expect_hour_consistent(f.dvr, f.segidx, f.cidx);
}

TEST(ArchiveWriter, SwitchingTheArchiveOffAndOnRecordsIntoNewFiles) {
  ArchiveEnv env;
  auto m = env.manager("sw");
  const auto t = at(2024, 6, 10, 15, 0, 0);
  const auto f = env.start_hour(m, t, packets(4));
  ASSERT_TRUE(fs::exists(f.dvr));

  ASSERT_TRUE(env.rt().block_on(m.update_state(false)));
  EXPECT_FALSE(fs::exists(env.root() / "sw"));
  EXPECT_FALSE(m.current_file().has_value());
  EXPECT_TRUE(env.write_at(m, t + 5, packets(1)));  // off: accepted, nothing written
  EXPECT_FALSE(fs::exists(env.root() / "sw"));

  ASSERT_TRUE(env.rt().block_on(m.update_state(true)));
  ASSERT_TRUE(env.write_at(m, t + 10, packets(2)));
  EXPECT_EQ(read_file(f.dvr), text_of(packets(2)));
  EXPECT_EQ(read_file(f.segidx), line(t + 10, 0));
  EXPECT_EQ(read_file(f.idx), fmt::format("{},{}", t + 10, t + 10));
  expect_hour_consistent(f.dvr, f.segidx, f.cidx);
}

// One packet that starts a PES, with or without an adaptation field.
std::vector<std::uint8_t> pes_packet(std::uint8_t stream_id, std::uint8_t nal, std::optional<bool> random_access,
                                     bool unit_start = true) {
  std::vector<std::uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = unit_start ? 0x41 : 0x01;
  p[2] = 0x00;
  std::size_t at = 4;
  if (random_access) {
    p[3] = 0x30;
    p[4] = 7;  // adaptation field length: the PES starts at byte 12
    p[5] = *random_access ? 0x40 : 0x00;
    at = 12;
  } else {
    p[3] = 0x10;
  }
  const std::uint8_t pes[] = {0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1, 0, 0, 0, 1, nal};
  std::copy(std::begin(pes), std::end(pes), p.begin() + static_cast<std::ptrdiff_t>(at));
  return p;
}

// A segment given its start (the pipeline's clock rule) is recorded under that second:
// a backlog fetched in one second keeps the seconds it was spaced to; a start ahead of
// the clock waits for the clock. A start behind the last second recorded, within a
// run or after a restart in the same hour, is followed by the clock and marked as a
// discontinuity: the index never steps back and never sticks at one second.
TEST(ArchiveWriter, SegmentsKeepTheirPlacedStartsAndTheSecondsNeverGoBack) {
  ArchiveEnv env;
  const auto t = at(2024, 6, 10, 7, 30, 0);
  auto secs = [](std::int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  auto write_with = [&](ArchiveManager& m, std::int64_t clock, std::optional<std::int64_t> start, bool jump = false) {
    env.set_time(clock);
    std::optional<std::chrono::system_clock::time_point> when;
    if (start) when = secs(*start) + std::chrono::milliseconds(400);  // sub-second starts floor
    auto r = env.rt().block_on(archive_segment(m, config::Bytes(packets(1)), "seg", 2.0, when, jump));
    ASSERT_TRUE(r) << r.error();
  };
  {
    auto m = env.manager("news");
    // Three backlog segments and the first live one, all at clock t + 6.
    for (std::int64_t start : {t, t + 2, t + 4, t + 6}) write_with(m, t + 6, start);
    write_with(m, t + 8, t + 9);   // placed ahead of the clock: the clock's second
    write_with(m, t + 10, t + 7);  // placed before the last recorded: the clock's, marked
    write_with(m, t + 12, std::nullopt);
    write_with(m, t + 13, t + 13, true);  // the caller saw the source's dates jump
  }
  {
    // A restart handed a start before the range's end: the clock's second, marked.
    auto m = env.manager("news");
    write_with(m, t + 15, t + 4);
    write_with(m, t + 17, t + 17);
  }
  std::vector<std::int64_t> stamps;
  std::vector<std::int64_t> marked;
  for (const auto& l : pelorin::test::read_lines(env.files("news", t).segidx)) {
    auto e = parse_segidx_line(l);
    ASSERT_TRUE(e) << l;
    stamps.push_back(e->timestamp - t);
    if (e->discontinuity) marked.push_back(e->timestamp - t);
  }
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{0, 2, 4, 6, 8, 10, 12, 13, 15, 17}));
  EXPECT_EQ(marked, (std::vector<std::int64_t>{10, 13, 15}));
  EXPECT_EQ(read_file(env.files("news", t).idx), fmt::format("{},{}", t, t + 17));
  // Readers that know four fields read the marked lines too.
  auto hour = load_segidx(env.files("news", t).segidx, 7, "2024/06/10");
  ASSERT_TRUE(hour) << hour.error();
  EXPECT_EQ(hour->entries.size(), stamps.size());
}

TEST(ArchiveWriter, KeyFramesAreFoundInVideoPacketsOnly) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    bool key;
  };
  auto two = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"IDR after the start code", pes_packet(0xE0, 0x65, std::nullopt), true},
      {"non-IDR slice", pes_packet(0xE0, 0x41, std::nullopt), false},
      {"sequence parameters", pes_packet(0xE0, 0x67, std::nullopt), true},
      {"random access set, IDR", pes_packet(0xE0, 0x65, true), true},
      {"random access set, non-IDR", pes_packet(0xE0, 0x41, true), true},
      {"random access clear, IDR", pes_packet(0xE0, 0x65, false), false},
      {"random access clear, non-IDR", pes_packet(0xE0, 0x41, false), false},
      {"audio stream", pes_packet(0xC0, 0x65, std::nullopt), false},
      {"no payload unit start", pes_packet(0xE0, 0x65, std::nullopt, false), false},
      {"key packet second", two(pes_packet(0xE0, 0x41, std::nullopt), pes_packet(0xE0, 0x65, std::nullopt)), true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_iframe(c.data), c.key) << c.name;

  // What the encoder makes: its segments start with a key frame.
  auto media = pelorin::test::read_file(pelorin::test::make_media({.duration_seconds = 1.0}));
  EXPECT_TRUE(detect_iframe({reinterpret_cast<const std::uint8_t*>(media.data()), media.size()}));
  auto audio = pelorin::test::read_file(pelorin::test::make_media({.duration_seconds = 1.0, .video = false}));
  EXPECT_FALSE(detect_iframe({reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()}));
}

}  // namespace
}  // namespace pelorin::archive::test
