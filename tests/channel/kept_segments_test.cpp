// The live window a cleanly stopped run leaves for the next: what is chosen, the file
// read back whole, and every way the file can be missing, stale or damaged (ignored,
// removed, never a crash); names a restart serves again are never given twice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "channel/kept_segments.hpp"
#include "channel/pipeline.hpp"
#include "harness/files.hpp"

namespace pelorin::channel::test {
namespace {

using namespace std::chrono_literals;
using pelorin::test::read_file;
using pelorin::test::TempDir;
using pelorin::test::write_file;

const config::UtcTime kT0 = config::UtcTime(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}) + 17h;

config::Segment seg(std::int64_t order, config::UtcTime start, std::uint32_t d_ms = 2000, bool iframe = true) {
  config::Segment s;
  s.name = processed_segment_name("news", start, d_ms);
  s.order = order;
  s.duration_ms = d_ms;
  s.has_iframe = iframe;
  s.start = start;
  s.pdt = start;
  s.data = config::Bytes::copy_of(fmt::format("bytes of {} {}", order, std::string(100 + order, 'x')));
  return s;
}

// Six 2 s segments one after the other, orders 40..45, the newest ending at kT0 + 12 s.
std::vector<config::Segment> run_of_six() {
  std::vector<config::Segment> out;
  for (int i = 0; i < 6; ++i) out.push_back(seg(40 + i, kT0 + 2s * i));
  return out;
}

void expect_same(const std::vector<config::Segment>& got, const std::vector<config::Segment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].order, want[i].order);
    EXPECT_EQ(got[i].duration_ms, want[i].duration_ms);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_TRUE(got[i].has_iframe);
    EXPECT_EQ(got[i].data.view(), want[i].data.view());
  }
}

TEST(KeptSegments, ChoosesTheNewestPlacedKeyFrameSegmentsOncePerOrder) {
  auto cached = run_of_six();
  cached.push_back(seg(44, kT0 + 60s));  // a late commit's second of an order: the first wins
  cached.push_back(seg(46, kT0 + 12s, 2000, false));        // no key frame
  auto unplaced = seg(47, kT0 + 14s);
  unplaced.start.reset();
  cached.push_back(unplaced);
  const auto six = run_of_six();
  expect_same(choose_kept_segments(cached, 3), {six[3], six[4], six[5]});
  expect_same(choose_kept_segments(cached, 30), six);
  EXPECT_TRUE(choose_kept_segments(cached, 0).empty());
  EXPECT_TRUE(choose_kept_segments({}, 5).empty());
}

// Read back whole while the window would still hold the newest, removed on reading;
// past that, nothing (a restart long after the stop starts as a fresh run).
TEST(KeptSegments, ComeBackWholeOnlyWhileRecentAndOnlyOnce) {
  struct Case {
    const char* what;
    std::chrono::milliseconds after_newest_end;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"at once", 0ms, true},
      {"a restart of 8 s", 8s, true},
      {"the window's whole span later", 12s, true},
      {"later than that", 12001ms, false},
      {"an hour later", 1h, false},
      {"a clock set back", -1h, true},
  };
  const auto six = run_of_six();
  const auto newest_end = kT0 + 12s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = kept_segments_path(dir.path(), "news");
    EXPECT_EQ(path, dir.path() / ".live" / "news.segments");
    // What the outputs announced comes back with each segment; the last was never announced.
    const std::vector<std::uint64_t> numbers = {41, 42, 44, 45, 46, 0};
    ASSERT_TRUE(save_kept_segments(path, six, numbers));
    std::vector<std::uint64_t> read_numbers;
    const auto got = take_kept_segments(path, newest_end + c.after_newest_end, &read_numbers);
    if (c.kept) {
      expect_same(got, six);
      EXPECT_EQ(read_numbers, numbers);
    } else {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(take_kept_segments(path, newest_end).empty());  // a second start finds nothing
  }
}

TEST(KeptSegments, AnEmptyChoiceLeavesNoFile) {
  TempDir dir;
  const auto path = kept_segments_path(dir.path(), "news");
  ASSERT_TRUE(save_kept_segments(path, run_of_six()));
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(save_kept_segments(path, {}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(save_kept_segments(path, {}));  // nothing there: still fine
}

// A damaged file is ignored and removed; the run starts as without one.
TEST(KeptSegments, ADamagedFileIsIgnoredAndRemoved) {
  TempDir dir;
  const auto good_path = dir.path() / "good.segments";
  ASSERT_TRUE(save_kept_segments(good_path, run_of_six()));
  const std::string good = read_file(good_path);
  const auto head_end = good.find('\n', good.find('\n') + 1) + 1;
  const std::string head = good.substr(0, good.find('\n') + 1);
  const auto list = [&](std::string entries) { return head + entries + "\n"; };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another layout", "something else\n[]\n"},
      {"no list line", head + "[{\"name\":\"a\""},
      {"not JSON", list("{{{")},
      {"not a list", list("{\"name\":\"a\"}")},
      {"cut short", good.substr(0, good.size() - 10)},
      {"bytes left over", good + "x"},
      {"the list only", good.substr(0, head_end)},
      {"an entry without its start",
       list(R"([{"name":"a","order":1,"duration_ms":2000,"size":1}])") + "x"},
      {"a negative size", list(R"([{"name":"a","order":1,"start_ms":5,"duration_ms":2000,"size":-1}])") + "x"},
      {"no duration", list(R"([{"name":"a","order":1,"start_ms":5,"duration_ms":0,"size":1}])") + "x"},
      {"an empty segment", list(R"([{"name":"a","order":1,"start_ms":5,"duration_ms":2000,"size":0}])")},
      {"orders out of order",
       list(R"([{"name":"a","order":2,"start_ms":5,"duration_ms":2000,"size":1},)"
            R"({"name":"b","order":1,"start_ms":2005,"duration_ms":2000,"size":1}])") + "xy"},
      {"a time beyond the clock",
       list(R"([{"name":"a","order":1,"start_ms":9223372036854775807,"duration_ms":2000,"size":1}])") + "x"},
      {"a time before the epoch", list(R"([{"name":"a","order":1,"start_ms":-5,"duration_ms":2000,"size":1}])") + "x"},
      {"a size beyond the file", list(R"([{"name":"a","order":1,"start_ms":5,"duration_ms":2000,"size":18446744073709551615}])") + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / "news.segments";
    write_file(path, c.text);
    EXPECT_TRUE(take_kept_segments(path, config::UtcTime(5ms)).empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Not a file at all: left alone, never read.
  const auto folder = dir.mkdir("folder.segments");
  EXPECT_TRUE(take_kept_segments(folder, kT0).empty());
  EXPECT_TRUE(std::filesystem::exists(folder));
}

// A name the previous run gave, served again, is never given to a new segment of
// this run, with or without a suffix.
TEST(KeptSegments, NamesServedAgainAreNeverGivenTwice) {
  const auto t = kT0 + 500ms;
  const std::string plain = processed_segment_name("news", t, 500);
  const auto suffixed = [&](std::string_view n) { return plain.substr(0, plain.size() - 3) + std::string(n) + ".ts"; };
  struct Taken {
    config::UtcTime start;
    std::string name;
  };
  struct Case {
    const char* what;
    std::vector<Taken> taken;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"the plain name", {{t, plain}}, suffixed("-1")},
      {"a suffixed one", {{t, suffixed("-1")}}, suffixed("-2")},
      {"both", {{t, plain}, {t, suffixed("-2")}}, suffixed("-3")},
      {"another second's", {{t + 1s, processed_segment_name("news", t + 1s, 500)}}, plain},
      {"not a name of this form", {{t, suffixed("-x")}}, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessedNames names;
    names.widen(10);
    for (const auto& n : c.taken) names.taken("news", n.start, 500, n.name);
    EXPECT_EQ(names.next("news", t, 500), c.next);
  }
}

}  // namespace
}  // namespace pelorin::channel::test
