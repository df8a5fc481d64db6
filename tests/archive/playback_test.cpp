// Archive playback over real archive trees, recorded by the writer or laid out
// by hand where a test needs a particular index: segment names, extraction,
// local playlists byte for byte, window status, the fallback playlist, the
// track rewrite and the segment cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive/extract.hpp"
#include "archive/local_playlist.hpp"
#include "archive/master_playlist.hpp"
#include "archive/segment_cache.hpp"
#include "archive/segment_names.hpp"
#include "archive_env.hpp"
#include "harness/files.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::archive::test {
namespace {

using pelorin::test::read_file;

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string text_of(const config::Bytes& b) { return std::string(b.span().begin(), b.span().end()); }

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  pelorin::test::write_file(p, content);
}

// An hour laid out by hand: `lines` of the .segidx, the .idx range and the data.
struct HandHour {
  std::string segidx;
  std::string idx;
  std::string dvr;
};
void lay_out(ArchiveEnv& env, std::string_view name, std::int64_t t, const HandHour& h, std::size_t root = 0) {
  const auto f = env.files(name, t, root);
  put(f.segidx, h.segidx);
  put(f.idx, h.idx);
  put(f.dvr, h.dvr);
}

// Records one segment every 5 s from `first`, `count` segments of distinct fill.
void record(ArchiveEnv& env, ArchiveManager& m, std::int64_t first, int count, std::size_t packets_each = 2) {
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(env.write_at(m, first + 5 * i, packets(packets_each, static_cast<std::uint8_t>(i + 1)), 5.0));
}

std::string entry(std::int64_t t, std::string_view query = "") {
  return fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\r\n#EXTINF:5.000,\r\n{}{}\r\n", rfc3339_seconds(t),
                     *build_archive_segment_name(t), query);
}
const std::string kHead = "#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:0\n";
const std::string kVod = "#EXT-X-PLAYLIST-TYPE:VOD\n";
const std::string kEnd = "#EXT-X-ENDLIST\n";

TEST(ArchiveSegmentNames, BuildAndParseRoundTripAndRefuseMalformedNames) {
  const auto t = at(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(build_archive_segment_name(t), "dvr-2024/03/05/07/08/09-05000.ts");
  EXPECT_EQ(rfc3339_seconds(t), "2024-03-05T07:08:09+00:00");
  for (std::int64_t s : {at(1000, 1, 1, 0, 0, 0), at(1970, 1, 1, 0, 0, 0), at(2024, 2, 29, 23, 59, 59),
                         at(9999, 12, 31, 23, 59, 59), std::int64_t{-1}})
    EXPECT_EQ(parse_segment_timestamp(*build_archive_segment_name(s)), s) << s;
  EXPECT_FALSE(build_archive_segment_name(at(9999, 12, 31, 23, 59, 59) + 1));
  // Seconds that reach a time point: only those the clock can hold.
  EXPECT_EQ(parse_clock_second(*build_archive_segment_name(t)), t);
  for (std::int64_t s : {at(9999, 12, 31, 23, 59, 59), at(2263, 1, 1, 0, 0, 0), at(1677, 1, 1, 0, 0, 0)}) {
    EXPECT_FALSE(segment_instant(s)) << s;
    auto r = parse_clock_second(*build_archive_segment_name(s));
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(r.error().starts_with("Segment time out of range in segment name: dvr-")) << r.error();
  }
  for (std::int64_t s : {at(2261, 12, 31, 23, 59, 59), at(1678, 1, 1, 0, 0, 0), std::int64_t{0}}) {
    ASSERT_TRUE(segment_instant(s)) << s;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(segment_instant(s)->time_since_epoch()).count(), s);
  }

  struct Case {
    std::string name;
    std::string error;  // empty: parses to t
  };
  const std::vector<Case> cases = {
      {"dvr-2024/03/05/07/08/09-05000.ts?token=abc", ""},
      {"dvr-2024/03/05/07/08/09", ""},
      {"dvr-2024/03/05/07/08/09/17-05000.ts", ""},
      {"seg-2024/03/05/07/08/09-05000.ts", "Invalid segment name format: seg-2024/03/05/07/08/09-05000.ts"},
      {"dvr", "Invalid segment name format: dvr"},
      {"/live/dvr-2024/03/05/07/08/09-05000.ts", "Invalid segment name format: /live/dvr-2024/03/05/07/08/09-05000.ts"},
      {"dvr-2024/03/05-05000.ts", "Invalid timestamp format in segment name: dvr-2024/03/05-05000.ts"},
      {"dvr--2024/03/05/07/08/09-05000.ts", "Invalid timestamp format in segment name: dvr--2024/03/05/07/08/09-05000.ts"},
      {"dvr-2024/13/05/07/08/09-05000.ts", "Failed to parse timestamp 2024-13-05T07:08:09Z: "},
      {"dvr-2024/3/5/7/8/9-05000.ts", "Failed to parse timestamp 2024-3-5T7:8:9Z: "},
      {"dvr-2023/02/29/00/00/00-05000.ts", "Failed to parse timestamp 2023-02-29T00:00:00Z: "},
      {"dvr-../../../etc/passwd-05000.ts", "Invalid timestamp format in segment name: dvr-../../../etc/passwd-05000.ts"},
  };
  for (const auto& c : cases) {
    auto r = parse_segment_timestamp(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(r, t) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
  }
}

TEST(ArchiveExtraction, PicksTheExactSegmentElseTheLatestKeyFrameAndChecksEveryPacket) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto h = at(2024, 6, 10, 7, 0, 0);
  // Entries at 100 (plain), 105 (key frame), 110 (plain), each 2 packets.
  const std::string dvr = text_of(packets(2, 1)) + text_of(packets(2, 2)) + text_of(packets(2, 3));
  lay_out(env, "news", h,
          {fmt::format("{},0,5.000,false\n{},376,5.000,true\n{},752,5.000,false\n", h + 100, h + 105, h + 110),
           fmt::format("{},{}", h + 100, h + 115), dvr});
  auto extract = [&](std::int64_t t) { return extract_dvr_segment_now(*m.setup(), t); };

  struct Case {
    std::int64_t t;
    std::string data;  // expected bytes, or
    std::string error;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {h + 110, text_of(packets(2, 3)), ""},  // exact entry, although 105 is a later key frame than none
      {h + 100, text_of(packets(2, 1)), ""},  // exact plain entry before the key frame
      {h + 112, text_of(packets(2, 2)), ""},  // no exact entry: the latest key frame at or before
      {h + 107, text_of(packets(2, 2)), ""},
      {h + 102, text_of(packets(2, 1)), ""},  // no key frame yet: the latest entry
      {h + 99, "", fmt::format("Segment at {} outside index range", h + 99)},
      {h + 116, "", fmt::format("Segment at {} outside index range", h + 116)},
      {h + 3600, "", "Index file "},
  };
  for (const auto& c : cases) {
    auto r = extract(c.t);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.t - h << ": " << r.error();
      EXPECT_EQ(text_of(r->data), c.data) << c.t - h;
      EXPECT_EQ(r->name, *build_archive_segment_name(c.t));
    } else {
      ASSERT_FALSE(r) << c.t - h;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }

  // The last entry reads to the end of the file; a torn last packet is dropped.
  put(env.files("news", h).dvr, dvr + std::string(100, 'x'));
  auto last = extract(h + 110);
  ASSERT_TRUE(last);
  EXPECT_EQ(text_of(last->data), text_of(packets(2, 3)));

  // Without the archive lock the last entry is refused: the recorder may be appending
  // the next segment behind it (here two packets whose index line is not written yet),
  // and reading to the end would hand that out as part of this one.
  put(env.files("news", h).dvr, dvr + text_of(packets(2, 4)));
  env.set_time(h + 200);  // the hour is being recorded
  auto unlocked = extract_dvr_segment_now(*m.setup(), h + 110, 0, /*unlocked=*/true);
  ASSERT_FALSE(unlocked);
  EXPECT_NE(unlocked.error().find("is the last of its hour's index"), std::string::npos) << unlocked.error();
  auto earlier = extract_dvr_segment_now(*m.setup(), h + 105, 0, /*unlocked=*/true);
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_EQ(text_of(earlier->data), text_of(packets(2, 2)));
  // Once the hour and its late segments are past, it no longer grows.
  env.set_time(h + 3600 + kLateSegmentSlack);
  auto settled = extract_dvr_segment_now(*m.setup(), h + 110, 0, /*unlocked=*/true);
  ASSERT_TRUE(settled) << settled.error();
  put(env.files("news", h).dvr, dvr);

  // A bad sync byte in the third packet fails the whole segment.
  std::string broken = dvr;
  broken[376 + 2 * 188] = 'G' + 1;
  lay_out(env, "news", h,
          {fmt::format("{},0,5.000,false\n{},376,5.000,true\n", h + 100, h + 105), fmt::format("{},{}", h + 100, h + 115),
           broken});
  auto bad = extract(h + 105);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), fmt::format("Invalid TS packet at offset 752 in {} for stream news", env.files("news", h).dvr.string()));
}

TEST(ArchiveExtraction, FindsTheDataOnTheRootThatHoldsItAndRereadsAGrownIndex) {
  ArchiveEnv env(2);
  auto m = env.manager("news");
  const auto h = at(2024, 6, 10, 7, 0, 0);
  lay_out(env, "news", h, {fmt::format("{},0,5.000,true\n", h), fmt::format("{},{}", h, h), ""}, 0);
  put(env.files("news", h, 1).dvr, text_of(packets(3, 9)));
  auto r = extract_dvr_segment_now(*m.setup(), h);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text_of(r->data), text_of(packets(3, 9)));

  // The index grows as the hour is recorded: a cached reading must not hide the new entry.
  put(env.files("news", h, 1).dvr, text_of(packets(3, 9)) + text_of(packets(1, 7)));
  put(env.files("news", h).segidx, fmt::format("{},0,5.000,true\n{},564,5.000,true\n", h, h + 5));
  put(env.files("news", h).idx, fmt::format("{},{}", h, h + 5));
  auto next = extract_dvr_segment_now(*m.setup(), h + 5);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(text_of(next->data), text_of(packets(1, 7)));
}

// archive_path changed twice within an hour (a channel restarted on another folder, then
// back): each part of the hour is read from the file it was written to, whichever roots
// the reader is configured with, and the hour's playlist lists all of it.
TEST(ArchiveExtraction, AnHourRecordedAcrossArchivePathChangesPlaysWhole) {
  ArchiveEnv env(2);
  const std::string r0 = env.root(0).string(), r1 = env.root(1).string();
  const auto h = at(2024, 6, 10, 7, 0, 0);
  struct Written {
    std::int64_t t;
    std::vector<std::uint8_t> data;
  };
  std::vector<Written> written;
  int k = 0;
  for (const auto& roots : std::vector<std::vector<std::string>>{{r0}, {r1}, {r0}}) {
    auto m = env.manager_with("news", roots);
    for (int i = 0; i < 3; ++i, ++k) {
      Written w{h + 5 * k, packets(2 + k % 3, static_cast<std::uint8_t>(k + 1))};
      ASSERT_TRUE(env.write_at(m, w.t, w.data, 5.0));
      written.push_back(std::move(w));
    }
  }
  EXPECT_FALSE(read_file(env.files("news", h, 0).dvr).empty());
  EXPECT_FALSE(read_file(env.files("news", h, 1).dvr).empty());
  env.set_time(h + 600);
  for (const auto& roots : std::vector<std::vector<std::string>>{{r0}, {r1}, {r0, r1}, {r1, r0}}) {
    SCOPED_TRACE(fmt::format("read with roots {}", fmt::join(roots, ",")));
    auto m = env.manager_with("news", roots);
    for (const auto& w : written) {
      auto r = extract_dvr_segment_now(*m.setup(), w.t);
      ASSERT_TRUE(r) << w.t - h << ": " << r.error();
      EXPECT_EQ(text_of(r->data), text_of(w.data)) << "second " << w.t - h;
    }
    SegmentCache cache;
    auto text = local_archive_playlist_now(playlist_source(m), h, 3600, "", cache, h + 600);
    ASSERT_TRUE(text) << text.error();
    for (const auto& w : written) EXPECT_NE(text->find(*build_archive_segment_name(w.t)), std::string::npos) << *text;
  }
}

TEST(ArchiveLocalPlaylist, ListsRecordedSegmentsByteForByteAndPrecachesTheFirstFive) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto t0 = at(2024, 6, 10, 7, 0, 0);
  record(env, m, t0, 8);
  SegmentCache cache;
  const auto src = playlist_source(m);
  const auto now = t0 + 3600;

  // Starting 3 s after a segment start lists that segment first.
  auto p = local_archive_playlist_now(src, t0 + 8, 22, "a%20b", cache, now);
  ASSERT_TRUE(p) << p.error();
  std::string want = kHead + kVod;
  for (int i = 1; i <= 6; ++i) want += entry(t0 + 5 * i, "?token=a%20b");
  want += kEnd;
  EXPECT_EQ(*p, want);
  EXPECT_EQ(cache.size(), 5u);
  auto cached = cache.get("news", *build_archive_segment_name(t0 + 5));
  ASSERT_TRUE(cached);
  EXPECT_EQ(text_of(*cached), text_of(packets(2, 2)));
  EXPECT_FALSE(cache.get("news", *build_archive_segment_name(t0 + 30)));  // the sixth is not read ahead
  EXPECT_FALSE(cache.get("sport", *build_archive_segment_name(t0 + 5)));  // nor seen by another channel

  // Streaming form: no VOD line, no end tag.
  auto s = local_archive_playlist_now(src, t0, std::nullopt, "", cache, t0 + 12);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, kHead + entry(t0) + entry(t0 + 5) + entry(t0 + 10));

  // Outside the start hour's range, an hour without index, an archive switched off.
  for (std::int64_t start : {t0 - 1, t0 + 36, t0 + 7200})
    EXPECT_EQ(local_archive_playlist_now(src, start, 60, "", cache, now), std::string(kEmptyArchivePlaylist)) << start;
  EXPECT_EQ(local_archive_playlist_now(PlaylistSource{m.setup(), false}, t0, 60, "", cache, now),
            std::string(kEmptyArchivePlaylist));
}

// Entries carry the index's own durations; two segments of one second are both
// listed (the later with its ordinal) and each extracts to its own bytes; a stretch
// the recording missed starts a discontinuity; the target covers the longest entry.
// A lost 2-second segment is a gap (a start later than the previous end by more
// than a fifth of the target duration), a second's wobble of whole-second starts is
// not, and an entry the recorder marked (the source's dates jumped) starts a
// discontinuity too, even without a gap.
TEST(ArchiveLocalPlaylist, ALostShortSegmentAndAMarkedJumpStartDiscontinuities) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto h = at(2024, 6, 10, 7, 0, 0);
  const std::vector<std::pair<int, bool>> lines = {{0, false},  {2, false},  {4, false},  {8, false},
                                                   {11, false}, {13, false}, {15, true}, {17, false}};
  std::string segidx, dvr;
  for (const auto& [t, marked] : lines) {
    segidx += format_segidx_line(h + t, dvr.size(), 2.0, true, marked);
    dvr += text_of(packets(1, static_cast<std::uint8_t>(t + 1)));
  }
  lay_out(env, "news", h, {segidx, fmt::format("{},{}", h, h + 17), dvr});
  SegmentCache cache;
  auto p = local_archive_playlist_now(playlist_source(m), h, 30, "", cache, h + 7200);
  ASSERT_TRUE(p) << p.error();
  std::vector<int> after_discontinuity;
  bool mark = false;
  std::istringstream in(*p);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-DISCONTINUITY")) mark = true;
    if (line.starts_with("#EXT-X-PROGRAM-DATE-TIME:")) {
      const auto t = *runtime::parse_rfc3339(line.substr(25, 25));
      if (mark) after_discontinuity.push_back(static_cast<int>(runtime::unix_seconds(t) - h));
      mark = false;
    }
  }
  EXPECT_EQ(after_discontinuity, (std::vector<int>{8, 15})) << *p;
}

TEST(ArchiveLocalPlaylist, RealDurationsEverySegmentOfASecondAndGapsMarked) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto h = at(2024, 6, 10, 7, 0, 0);
  // 100: 2.000; 102: 0.400 and 2.000 (one second); 104: 6.006; then nothing until 140
  // (an outage); 140: a duration that is no length; 142: one that does not read.
  std::string dvr;
  for (int i = 0; i < 6; ++i) dvr += text_of(packets(1, static_cast<std::uint8_t>(i + 1)));
  lay_out(env, "news", h,
          {fmt::format("{},0,2.000,true\n{},188,0.400,true\n{},376,2.000,true\n{},564,6.006,true\n"
                       "{},752,-1.000,true\n{},940,x,true\n",
                       h + 100, h + 102, h + 102, h + 104, h + 140, h + 142),
           fmt::format("{},{}", h + 100, h + 144), dvr});
  SegmentCache cache;
  auto p = local_archive_playlist_now(playlist_source(m), h + 100, 60, "", cache, h + 7200);
  ASSERT_TRUE(p) << p.error();
  auto one = [](std::int64_t t, std::string_view extinf, std::uint32_t ordinal = 0) {
    return fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\r\n#EXTINF:{},\r\n{}\r\n", rfc3339_seconds(t), extinf,
                       *build_archive_segment_name(t, ordinal));
  };
  EXPECT_EQ(*p, "#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:7\r\n#EXT-X-MEDIA-SEQUENCE:0\n" + kVod +
                    one(h + 100, "2.000") + one(h + 102, "0.400") + one(h + 102, "2.000", 1) + one(h + 104, "6.006") +
                    "#EXT-X-DISCONTINUITY\r\n" + one(h + 140, "5.000") + one(h + 142, "5.000") + kEnd);
  // The first five were read ahead, each second's segments apart.
  EXPECT_EQ(cache.size(), 5u);
  for (auto [t, ordinal, fill] : std::vector<std::tuple<std::int64_t, std::uint32_t, int>>{
           {h + 100, 0, 1}, {h + 102, 0, 2}, {h + 102, 1, 3}, {h + 104, 0, 4}}) {
    auto hit = cache.get("news", *build_archive_segment_name(t, ordinal));
    ASSERT_TRUE(hit) << t - h << "/" << ordinal;
    EXPECT_EQ(text_of(*hit), text_of(packets(1, static_cast<std::uint8_t>(fill)))) << t - h << "/" << ordinal;
  }
  // Extraction by name gives the same, and no third segment of that second.
  for (std::uint32_t ordinal : {0u, 1u}) {
    auto r = extract_dvr_segment_now(*m.setup(), h + 102, ordinal);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text_of(r->data), text_of(packets(1, static_cast<std::uint8_t>(2 + ordinal))));
    EXPECT_EQ(r->name, *build_archive_segment_name(h + 102, ordinal));
  }
  auto third = extract_dvr_segment_now(*m.setup(), h + 102, 2);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().starts_with("No segment found in ")) << third.error();

  // Recorded 5-second segments keep the bytes players have always been sent.
  lay_out(env, "news", h,
          {fmt::format("{},0,5.000,true\n{},188,5.000,true\n", h + 100, h + 105), fmt::format("{},{}", h + 100, h + 105),
           text_of(packets(2))});
  auto five = local_archive_playlist_now(playlist_source(m), h + 100, 10, "", cache, h + 7200);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, kHead + kVod + entry(h + 100) + entry(h + 105) + kEnd);
}

TEST(ArchiveSegmentNames, OrdinalsOfSegmentsInOneSecond) {
  const auto t = at(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(build_archive_segment_name(t, 0), "dvr-2024/03/05/07/08/09-05000.ts");
  EXPECT_EQ(build_archive_segment_name(t, 2), "dvr-2024/03/05/07/08/09-05000-2.ts");
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"dvr-2024/03/05/07/08/09-05000.ts", 0},          {"dvr-2024/03/05/07/08/09-05000-1.ts", 1},
      {"dvr-2024/03/05/07/08/09-05000-12.ts?token=a-1", 12}, {"dvr-2024/03/05/07/08/09-05000.ts?token=-05000-3.ts", 0},
      {"dvr-2024/03/05/07/08/09-05000-01.ts", 0},         {"dvr-2024/03/05/07/08/09-05000-x.ts", 0},
      {"dvr-2024/03/05/07/08/09-05000-.ts", 0},           {"dvr-2024/03/05/07/08/09-05000-99999999999.ts", 0},
      {"dvr-2024/03/05/07/08/09", 0},
  };
  for (const auto& [name, ordinal] : cases) {
    EXPECT_EQ(archive_segment_ordinal(name), ordinal) << name;
    EXPECT_EQ(parse_segment_timestamp(name), t) << name;  // the second reads as before
  }
}

TEST(ArchiveLocalPlaylist, CrossesMidnightFillsEmptyWindowsAndRefusesBadIndexes) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto late = at(2024, 6, 10, 23, 59, 50);
  record(env, m, late, 4);  // 23:59:50, :55, then 00:00:00 and :05 of the next day
  SegmentCache cache;
  const auto src = playlist_source(m);
  auto p = local_archive_playlist_now(src, late, 3600, "", cache, late + 7200);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, kHead + kVod + entry(late) + entry(late + 5) + entry(late + 10) + entry(late + 15) + kEnd);

  // A window between recorded seconds of the start hour: synthetic 5-s entries
  // inside the hour's range only.
  const auto h = at(2024, 6, 11, 9, 0, 0);
  lay_out(env, "news", h, {fmt::format("{},0,5.000,true\n", h), fmt::format("{},{}", h, h + 12), text_of(packets(1))});
  auto synthetic = local_archive_playlist_now(src, h + 1, 30, "", cache, h + 7200);
  ASSERT_TRUE(synthetic);
  // h is the latest before the start, so it is a real entry and no synthetic one is needed.
  EXPECT_EQ(*synthetic, kHead + kVod + entry(h) + kEnd);

  struct Bad {
    std::string idx;
    std::string result;  // expected text, or the start of the error
    bool error;
  };
  const auto f = env.files("news", h);
  const std::vector<Bad> bad = {
      {fmt::format("{},{},{}", h, h, h), std::string(kEmptyArchivePlaylist), false},
      {fmt::format("{}", h), std::string(kEmptyArchivePlaylist), false},
      {fmt::format("x,{}", h), fmt::format("Invalid start timestamp in {} for stream news: ", f.idx.string()), true},
      {fmt::format("{}, {}", h, h + 12), fmt::format("Invalid end timestamp in {} for stream news: ", f.idx.string()), true},
  };
  for (const auto& b : bad) {
    put(f.idx, b.idx);
    auto r = local_archive_playlist_now(src, h, 10, "", cache, h + 7200);
    if (b.error) {
      ASSERT_FALSE(r) << b.idx;
      EXPECT_TRUE(r.error().starts_with(b.result)) << r.error();
    } else {
      EXPECT_EQ(r, b.result) << b.idx;
    }
  }

  // No segment start inside the window: synthetic 5-s entries from the window
  // start, only inside the start hour's range.
  put(f.segidx, fmt::format("{},0,5.000,true\n", h + 100));
  put(f.idx, fmt::format("{},{}", h, h + 12));
  auto filled = local_archive_playlist_now(src, h + 1, 30, "", cache, h + 7200);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, kHead + kVod + entry(h + 1) + entry(h + 6) + entry(h + 11) + kEnd);

  // A window whose end cannot be represented is refused, not computed.
  put(f.idx, fmt::format("{},{}", h, h + 12));
  EXPECT_FALSE(local_archive_playlist_now(src, h, std::numeric_limits<std::int64_t>::max(), "", cache, h));
}

// A window that would list more segments than a playlist may hold is refused
// from the snapshot, before any text is built; one at the limit is built whole.
TEST(ArchiveLocalPlaylist, AWindowPastTheEntryLimitIsRefused) {
  ArchiveEnv env;
  auto m = env.manager("long");
  const auto src = playlist_source(m);
  SegmentCache cache;
  const auto h0 = at(2024, 6, 1, 0, 0, 0);
  // One segment a second: 3600 an hour.
  constexpr int kHours = 28;
  for (int hour = 0; hour < kHours; ++hour) {
    const auto h = h0 + hour * 3600;
    std::string lines;
    lines.reserve(3600 * 32);
    for (int i = 0; i < 3600; ++i) lines += fmt::format("{},{},1.000,true\n", h + i, i * 188);
    lay_out(env, "long", h, {lines, fmt::format("{},{}", h, h + 3599), ""});
  }
  const std::int64_t now = h0 + kHours * 3600 + 60;
  // Entries counted from the start second to the end, both included.
  const std::int64_t at_limit = static_cast<std::int64_t>(kMaxPlaylistEntries) - 1;
  auto snap = local_playlist_snapshot(src, h0, at_limit, now);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_FALSE(snap->too_long);
  EXPECT_EQ(snap->times.size(), kMaxPlaylistEntries);
  auto built = local_playlist_from_snapshot(src, *snap, "", cache);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(static_cast<std::size_t>(std::count(built->begin(), built->end(), '#')),
            5 + 2 * kMaxPlaylistEntries + 1);  // head, two tags per entry, end

  for (std::optional<std::int64_t> past : {std::optional<std::int64_t>{at_limit + 1},
                                           std::optional<std::int64_t>{86400 * 30}, std::optional<std::int64_t>{}}) {
    auto refused = local_playlist_snapshot(src, h0, past, now);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_TRUE(refused->too_long) << past.value_or(-1);
    EXPECT_TRUE(refused->times.empty());
    auto r = local_archive_playlist_now(src, h0, past, "", cache, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPlaylistTooLong);
  }
}

TEST(ArchiveSegmentsStatus, CountsSlotsFromTheIndexesWithoutListingThem) {
  ArchiveEnv env;
  auto m = env.manager("news");
  const auto t0 = at(2024, 6, 10, 12, 0, 0);
  record(env, m, t0, 3);  // range t0 .. t0+10
  const auto src = playlist_source(m);
  struct Case {
    std::int64_t start, duration;
    std::uint64_t slots, complete;
  };
  const std::vector<Case> cases = {
      {t0, 10, 2, 2},                       // two complete slots
      {t0 + 3, 60, 2, 2},                   // slots follow the window start: +3, +8
      {t0 - 100, 50, 10, 0},                // before the recording: all missing
      {t0 + 86400, 3600, 720, 0},           // a day without index folders
      {t0 - 86400 * 7, 86400 * 7, 120960, 0},  // a week without index: counted, not built
      {t0, 0, 0, 0},
      {t0, -5, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = segments_status_now(src, c.start, c.duration);
    ASSERT_TRUE(r) << c.start - t0 << ": " << r.error();
    EXPECT_EQ(r->slots, c.slots) << c.start - t0;
    EXPECT_EQ(r->complete, c.complete) << c.start - t0;
  }
  EXPECT_TRUE(segments_status_now(PlaylistSource{m.setup(), false}, t0, 10)->empty());
  EXPECT_FALSE(segments_status_now(src, t0, std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(segments_status_now(src, std::numeric_limits<std::int64_t>::max(), 10));

  put(env.files("news", t0).idx, fmt::format("{},{},{}", t0, t0, t0));  // passed over
  EXPECT_EQ(segments_status_now(src, t0, 10)->complete, 0u);
  put(env.files("news", t0).idx, fmt::format("{}, {}", t0, t0 + 10));  // fails the call
  EXPECT_FALSE(segments_status_now(src, t0, 10));
}

TEST(ArchiveMasterPlaylist, FallbackAndTrackRewrite) {
  auto filter = [](std::string_view text) { return *config::parse_track_filter(text); };
  EXPECT_EQ(generate_archive_master_playlist(std::nullopt), std::string(kEmptyArchivePlaylist));
  EXPECT_EQ(generate_archive_master_playlist(filter("v1a2")), std::string(kEmptyArchivePlaylist));
  EXPECT_EQ(generate_archive_master_playlist(filter("v1v2a1a3")),
            "#EXTM3U\n#EXT-X-VERSION:6\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio 1\",DEFAULT=YES,AUTOSELECT=YES,URI=\"audio_1.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio 3\",DEFAULT=NO,AUTOSELECT=YES,URI=\"audio_3.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1920x1080,AUDIO=\"audio\"\nvideo_1.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1920x1080,AUDIO=\"audio\"\nvideo_2.m3u8\n");
  const auto a2a2 = generate_archive_master_playlist(filter("a2a2v1v5"));
  EXPECT_EQ(a2a2.find("DEFAULT=NO"), std::string::npos);

  const std::string local = kHead + kVod + entry(at(2024, 1, 1, 0, 0, 0)) + kEnd;
  std::string lf = local;
  std::erase(lf, '\r');
  EXPECT_EQ(rewrite_master_playlist(local, filter("v1")), lf);
  EXPECT_EQ(rewrite_master_playlist("video_3.m3u8\nvideo_3.m3u8?x=1\nvideo_4.m3u8\n"
                                    "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio_2.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio_5.m3u8\"",
                                    filter("v3a2")),
            "video_3.m3u8?filter.tracks=v3a2\nvideo_3.m3u8?x=1\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio_2.m3u8\"\n");
  EXPECT_EQ(parse_track_number("video_2.m3u8", "video_"), 2u);
  for (auto bad : {"video_.m3u8", "video_-1.m3u8", "video_4294967296.m3u8", "video_2"})
    EXPECT_FALSE(parse_track_number(bad, "video_")) << bad;
}

TEST(ArchiveSegmentCache, KeysByChannelAndNameEvictsAndAges) {
  SegmentCache cache;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(at(2024, 6, 10, 12, 0, 0)));
  cache.set_clock([&] { return now; });
  const auto one = config::Bytes(packets(1, 1)), two = config::Bytes(packets(1, 2));
  cache.add("news", "seg.ts", one, now);
  cache.add("news", "seg.ts?token=x", two, now);  // a duplicate: the first bytes stay
  cache.add("sport", "seg.ts", two, now);
  EXPECT_EQ(text_of(*cache.get("news", "seg.ts?token=y")), text_of(one));
  EXPECT_EQ(text_of(*cache.get("sport", "seg.ts")), text_of(two));
  EXPECT_EQ(cache.total_bytes(), 2 * kTsPacketSize);

  EXPECT_TRUE(cache.mark_pending("news", "x.ts?token=a"));
  EXPECT_FALSE(cache.mark_pending("news", "x.ts"));
  EXPECT_TRUE(cache.mark_pending("sport", "x.ts"));
  cache.clear_pending("news", "x.ts");
  EXPECT_TRUE(cache.mark_pending("news", "x.ts"));
  EXPECT_EQ(cache.clear_all_pending(), 2u);

  // The 21st entry evicts the ten least read of twenty.
  SegmentCache full;
  full.set_clock([&] { return now; });
  for (int i = 0; i < 20; ++i) {
    full.add("news", fmt::format("s{}.ts", i), one, now);
    if (i >= 10) full.get("news", fmt::format("s{}.ts", i));
  }
  full.add("news", "s20.ts", one, now);
  EXPECT_EQ(full.size(), 11u);
  EXPECT_FALSE(full.contains("news", "s0.ts"));
  EXPECT_TRUE(full.contains("news", "s10.ts"));
  EXPECT_EQ(full.total_bytes(), 11 * kTsPacketSize);

  now += std::chrono::seconds(30);
  full.cleanup();
  EXPECT_EQ(full.size(), 0u);
  EXPECT_EQ(full.total_bytes(), 0u);
}

}  // namespace
}  // namespace pelorin::archive::test
