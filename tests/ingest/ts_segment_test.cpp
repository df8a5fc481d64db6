#include "ingest/ts_segment.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace pelorin::ingest {
namespace {

using namespace std::chrono;

SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return SysTime{sys_days{year{y} / mo / d}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                 milliseconds{ms}};
}

TEST(TsSegment, Names) {
  EXPECT_EQ(mpegts_segment_name("news", utc(2024, 1, 31, 23, 59, 58, 999), 6000), "news/2024/01/31/23/59/58-06000.ts");
  EXPECT_EQ(mpegts_segment_name("a", utc(2024, 2, 3, 4, 5, 6), 123456), "a/2024/02/03/04/05/06-123456.ts");
  EXPECT_EQ(mpegts_segment_name("a", utc(2024, 2, 3, 4, 5, 6), 0), "a/2024/02/03/04/05/06-00000.ts");
}

TEST(TsSegment, DurationClampAndMilliseconds) {
  struct Case {
    double in;
    double clamped;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {0.05, 1.0, 1000}, {0.1, 0.1, 100},     {12.3, 10.0, 10000}, {10.0, 10.0, 10000},
      {5.0, 5.0, 5000},  {4.0005, 4.0005, 4000}, {-3.0, 1.0, 1000},
  };
  for (const auto& c : cases) {
    const double d = clamp_segment_duration(c.in, "ch");
    EXPECT_DOUBLE_EQ(d, c.clamped) << c.in;
    EXPECT_EQ(seconds_to_ms(d), c.ms) << c.in;
  }
  EXPECT_EQ(seconds_to_ms(5e9), 4294967295u);
  EXPECT_EQ(seconds_to_ms(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(TsSegment, ParameterSetScan) {
  struct Case {
    std::vector<std::uint8_t> data;
    bool sps;
    bool pps;
  };
  std::vector<std::uint8_t> late(1504, 0xFF);
  late[1499] = 0; late[1500] = 0; late[1501] = 1; late[1502] = 0x67;  // starts past 1504 - 6
  std::vector<std::uint8_t> edge(1504, 0xFF);
  edge[1495] = 0; edge[1496] = 0; edge[1497] = 0; edge[1498] = 1; edge[1499] = 0x68;  // p = 1495 < 1498
  std::vector<std::uint8_t> beyond(3000, 0xFF);
  beyond[2000] = 0; beyond[2001] = 0; beyond[2002] = 1; beyond[2003] = 0x67;
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0xCE, 0xFF, 0xFF, 0xFF, 0xFF}, true, true},
      {{0, 0, 1, 0x27, 0, 0, 1, 0x28, 0xFF, 0xFF, 0xFF, 0xFF}, true, true},  // nal_ref_idc bits do not matter
      {{0, 0, 1, 0x67, 0xFF, 0xFF}, true, false},
      {{0, 0, 1, 0x67}, false, false},  // under 6 bytes
      {late, false, false},
      {edge, false, true},
      {beyond, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto got = scan_parameter_sets(cases[i].data);
    EXPECT_EQ(got.sps, cases[i].sps) << i;
    EXPECT_EQ(got.pps, cases[i].pps) << i;
  }
}

TEST(TsSegment, MakerNumbersAndLogs) {
  std::vector<std::string> rows;
  StreamLog log([&](std::string_view level, std::string_view message) {
    rows.push_back(std::string(level) + " " + std::string(message));
  });
  std::atomic<std::uint64_t> order_counter{0};
  const auto now = utc(2024, 1, 31, 23, 59, 58);

  // Two connection attempts: the per-attempt count restarts, the channel's orders do not.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TsSegmentMaker maker("news", log);
    for (int i = 0; i < 12; ++i) {
      CutSegment cut;
      cut.data = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 1, 2};
      cut.packets = 1;
      cut.duration = 6.0;
      const auto order = static_cast<std::int64_t>(order_counter.fetch_add(1));
      const auto seg = maker.make(std::move(cut), order, now);
      EXPECT_EQ(seg.name, "news/2024/01/31/23/59/58-06000.ts");
      EXPECT_EQ(seg.order, attempt * 12 + i);
      EXPECT_EQ(seg.duration_ms, 6000u);
      EXPECT_TRUE(seg.has_iframe);
      EXPECT_EQ(seg.pdt, now);
      EXPECT_EQ(seg.data.size(), 12u);
    }
    EXPECT_EQ(maker.segments_created(), 12u);
  }
  const std::vector<std::string> want = {
      "INFO Created segment #1: 12 bytes, duration: 6.000s, order=0",
      "INFO Created segment #2: 12 bytes, duration: 6.000s, order=1",
      "INFO Created segment #3: 12 bytes, duration: 6.000s, order=2",
      "INFO Created segment #4: 12 bytes, duration: 6.000s, order=3",
      "INFO Created segment #5: 12 bytes, duration: 6.000s, order=4",
      "INFO Created segment #10: 12 bytes, duration: 6.000s, order=9",
      "INFO Created segment #1: 12 bytes, duration: 6.000s, order=12",
      "INFO Created segment #2: 12 bytes, duration: 6.000s, order=13",
      "INFO Created segment #3: 12 bytes, duration: 6.000s, order=14",
      "INFO Created segment #4: 12 bytes, duration: 6.000s, order=15",
      "INFO Created segment #5: 12 bytes, duration: 6.000s, order=16",
      "INFO Created segment #10: 12 bytes, duration: 6.000s, order=21",
  };
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace pelorin::ingest
