#include "ingest/ts_cutter.hpp"

#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "ts_media.hpp"

namespace pelorin::ingest {
namespace {

using Clock = TsCutter::Clock;
using test::keyframe_packet_offsets;
using test::make_ts;
using test::TsMediaSpec;

const std::vector<std::uint8_t>& media(const TsMediaSpec& spec) {
  static std::map<std::tuple<int, int, int, bool, std::string>, std::vector<std::uint8_t>> cache;
  auto& slot = cache[{spec.seconds, spec.fps, spec.gop, spec.audio, spec.codec}];
  if (slot.empty()) slot = make_ts(spec);
  return slot;
}

struct CutResult {
  std::vector<CutSegment> segments;  // including the one closed by finish()
  std::uint32_t packets = 0;
};

// Feeds the stream in random chunk sizes from [1, max_chunk] (the whole stream at once for 0).
CutResult cut(const std::vector<std::uint8_t>& ts, std::size_t max_chunk, unsigned seed = 7, std::string name = "ch") {
  PidStatsMap pid_stats;
  PtsMappings mappings;
  const auto t0 = Clock::time_point{};
  TsCutter cutter(name, pid_stats, mappings, t0);
  CutResult r;
  std::mt19937 rng(seed);
  std::size_t pos = 0;
  while (pos < ts.size()) {
    const std::size_t n = max_chunk == 0 ? ts.size() : std::min<std::size_t>(1 + rng() % max_chunk, ts.size() - pos);
    cutter.feed(std::span(ts).subspan(pos, n), r.segments, t0 + std::chrono::milliseconds(pos / 1000));
    pos += n;
  }
  if (auto last = cutter.finish(t0 + std::chrono::seconds(100))) r.segments.push_back(std::move(*last));
  r.packets = cutter.packets_processed();
  return r;
}

std::vector<std::uint8_t> joined(const std::vector<CutSegment>& segments) {
  std::vector<std::uint8_t> all;
  for (const auto& s : segments) all.insert(all.end(), s.data.begin(), s.data.end());
  return all;
}

TEST(TsCutter, CutsFfmpegStreamAtEveryKeyFrame) {
  struct Case {
    int gop;
    double duration;  // of every segment closed by a key frame
  };
  // 25 fps: 4 s, exactly 5 s, 5.08 s (snapped to 5.0) and 5.2 s (kept).
  // 2 s key frames each count as a discontinuity and advance 5 s.
  const Case cases[] = {{100, 4.0}, {125, 5.0}, {127, 5.0}, {130, 5.2}, {50, 5.0}};
  for (const auto& c : cases) {
    const auto& ts = media({.seconds = 21, .gop = c.gop});
    ASSERT_FALSE(ts.empty()) << "ffmpeg failed";
    const auto keys = keyframe_packet_offsets(ts);
    ASSERT_GE(keys.size(), 4u);
    for (const std::size_t max_chunk : {0ul, 188ul, 1000ul, 65536ul}) {
      const auto r = cut(ts, max_chunk);
      SCOPED_TRACE(testing::Message() << "gop " << c.gop << " chunk " << max_chunk);
      EXPECT_EQ(r.packets, ts.size() / 188);
      // Nothing lost, nothing doubled.
      EXPECT_TRUE(joined(r.segments) == ts);
      // One segment per key frame; each after the first starts with its key-frame packet.
      ASSERT_EQ(r.segments.size(), keys.size());
      std::size_t offset = 0;
      for (std::size_t i = 0; i < r.segments.size(); ++i) {
        if (i > 0) {
          EXPECT_EQ(offset, keys[i]) << "segment " << i;
        }
        offset += r.segments[i].data.size();
        EXPECT_EQ(r.segments[i].packets * 188, r.segments[i].data.size());
        if (i + 1 < r.segments.size()) {
          EXPECT_NEAR(r.segments[i].duration, c.duration, 1e-6) << "segment " << i;
        }
      }
    }
  }
}

TEST(TsCutter, ChunkingDoesNotChangeTheCut) {
  const auto& ts = media({.seconds = 13, .gop = 50});
  ASSERT_FALSE(ts.empty());
  const auto whole = cut(ts, 0);
  for (unsigned seed : {1u, 2u, 3u}) {
    const auto r = cut(ts, 3000, seed);
    ASSERT_EQ(r.segments.size(), whole.segments.size());
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
      EXPECT_TRUE(r.segments[i].data == whole.segments[i].data);
      if (i + 1 < r.segments.size()) {
        EXPECT_DOUBLE_EQ(r.segments[i].duration, whole.segments[i].duration);
      }
    }
  }
}

TEST(TsCutter, H265StreamYieldsNoKeyFrames) {
  const auto& ts = media({.seconds = 6, .gop = 50, .audio = false, .codec = "libx265"});
  if (ts.empty()) GTEST_SKIP() << "no libx265 in this ffmpeg";
  const auto r = cut(ts, 4096);
  EXPECT_TRUE(r.segments.empty());
}

TEST(TsCutter, Synchronisation) {
  const auto& ts = media({.seconds = 9, .gop = 100});
  ASSERT_FALSE(ts.empty());
  PidStatsMap pid_stats;
  PtsMappings mappings;
  TsCutter cutter("ch", pid_stats, mappings);
  std::vector<CutSegment> out;

  // Five stray bytes before the first packet, and garbage between two chunks.
  std::vector<std::uint8_t> first = {1, 2, 3, 4, 5};
  const std::size_t half = (ts.size() / 188 / 2) * 188;
  first.insert(first.end(), ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(half) + 100);
  cutter.feed(first, out);
  EXPECT_EQ(cutter.buffered_bytes(), 100u);  // the partial packet waits for the next chunk
  std::vector<std::uint8_t> second(ts.begin() + static_cast<std::ptrdiff_t>(half) + 100, ts.end());
  cutter.feed(second, out);
  if (auto last = cutter.finish()) out.push_back(std::move(*last));
  EXPECT_EQ(cutter.packets_processed(), ts.size() / 188);
  EXPECT_TRUE(joined(out) == ts);

  // 188 bytes or more without a sync byte after the first: cleared.
  TsCutter other("ch", pid_stats, mappings);
  std::vector<std::uint8_t> junk(400, 0x00);
  junk[0] = 0x47;  // the first byte does not count
  other.feed(junk, out);
  EXPECT_EQ(other.buffered_bytes(), 0u);
  EXPECT_EQ(other.packets_processed(), 1u);  // the leading 0x47 made one packet
  std::vector<std::uint8_t> none(400, 0x11);
  other.feed(none, out);
  EXPECT_EQ(other.buffered_bytes(), 0u);
  EXPECT_EQ(other.packets_processed(), 1u);
}

// Synthetic packets for the timing rules.
std::array<std::uint8_t, 188> filler_packet(std::uint16_t pid = 0x100) {
  std::array<std::uint8_t, 188> p{};
  p.fill(0xFF);
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>(pid >> 8);
  p[2] = static_cast<std::uint8_t>(pid);
  p[3] = 0x10;
  return p;
}

std::array<std::uint8_t, 188> keyframe_packet(double seconds, std::uint16_t pid = 0x100) {
  auto p = filler_packet(pid);
  p[1] |= 0x40;
  const auto pts = static_cast<std::uint64_t>(seconds * 90000.0 + 0.5);
  const std::uint8_t pes[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05,
                              static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                              static_cast<std::uint8_t>(pts >> 22),
                              static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
                              static_cast<std::uint8_t>(pts >> 7),
                              static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE)),
                              // AUD, SPS, PPS, IDR
                              0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65};
  std::copy(std::begin(pes), std::end(pes), p.begin() + 4);
  return p;
}

struct Synthetic {
  PidStatsMap pid_stats;
  PtsMappings mappings;
  TsCutter cutter{"syn", pid_stats, mappings, Clock::time_point{}};
  std::vector<CutSegment> out;

  void key(double pts, Clock::time_point now = {}) { cutter.feed(keyframe_packet(pts), out, now); }
  void fill(std::size_t packets, Clock::time_point now = {}) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(packets * 188);
    const auto p = filler_packet();
    for (std::size_t i = 0; i < packets; ++i) bytes.insert(bytes.end(), p.begin(), p.end());
    cutter.feed(bytes, out, now);
  }
};

TEST(TsCutter, PacketAnalysis) {
  const auto key = keyframe_packet(12.5);
  const auto info = analyse_packet(std::span<const std::uint8_t, 188>(key), "ch");
  EXPECT_EQ(info.pid, 0x100);
  EXPECT_DOUBLE_EQ(info.pts, 12.5);
  EXPECT_TRUE(info.video);
  EXPECT_TRUE(info.keyframe_candidate);

  auto no_payload = filler_packet();
  no_payload[3] = 0x20;  // adaptation field only
  no_payload[4] = 10;
  EXPECT_FALSE(analyse_packet(std::span<const std::uint8_t, 188>(no_payload), "ch").analysed);
  auto long_field = filler_packet();
  long_field[3] = 0x30;
  long_field[4] = 183;
  EXPECT_FALSE(analyse_packet(std::span<const std::uint8_t, 188>(long_field), "ch").analysed);

  // An IDR slice alone is no candidate.
  auto idr_only = keyframe_packet(1.0);
  idr_only[4 + 14 + 10] = 0x41;  // SPS header byte -> a non-IDR slice
  EXPECT_FALSE(analyse_packet(std::span<const std::uint8_t, 188>(idr_only), "ch").keyframe_candidate);
}

TEST(TsCutter, ShortKeyFrameIntervalsAreIgnored) {
  Synthetic s;
  s.key(10.0);
  s.fill(10);
  s.key(10.3);  // 0.3 s later: ignored, stays in the open segment
  s.fill(10);
  s.key(14.0);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_DOUBLE_EQ(s.out[0].duration, 4.0);
  EXPECT_EQ(s.out[0].packets, 22u);
  EXPECT_EQ(s.pid_stats[0x100].short_intervals, 0u);

  // The fourth short candidate in a row resets the reference to its own time stamp.
  for (double t : {14.1, 14.2, 14.3}) s.key(t);
  EXPECT_EQ(s.pid_stats[0x100].short_intervals, 3u);
  s.key(14.4);
  EXPECT_EQ(s.pid_stats[0x100].short_intervals, 0u);
  EXPECT_DOUBLE_EQ(*s.pid_stats[0x100].last_keyframe_raw_pts, 14.4);
  EXPECT_EQ(s.out.size(), 1u);
}

TEST(TsCutter, KeyFrameBeforeTheBaseContinuesFiveSecondsOn) {
  Synthetic s;
  const Clock::time_point t0{};
  s.key(10.0, t0);
  s.fill(5, t0);
  // After a reset of the spacing rule a key frame may come with an earlier time stamp;
  // continuity puts it 5 s after the last one.
  for (double t : {9.0, 9.1, 9.2, 9.3}) s.key(t, t0 + std::chrono::seconds(3));
  ASSERT_TRUE(s.out.empty());
  s.key(9.9, t0 + std::chrono::seconds(3));
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_DOUBLE_EQ(s.out[0].duration, 5.0);
}

TEST(TsCutter, ForcedCutAndDiscard) {
  Synthetic s;
  const Clock::time_point t0{};
  s.key(10.0, t0);
  const std::size_t packets = ts_forced_cut_bytes / 188 + 1;  // just over 30 MiB with the key frame
  s.fill(packets, t0 + std::chrono::milliseconds(7300));
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_GT(s.out[0].data.size(), ts_forced_cut_bytes);
  EXPECT_DOUBLE_EQ(s.out[0].duration, 7.3);
  const auto before_fill = s.out[0].packets;
  EXPECT_EQ(before_fill * 188, s.out[0].data.size());
  // Without a key frame the next 30 MiB are thrown away, no segment.
  s.fill(packets + 10);
  EXPECT_EQ(s.out.size(), 1u);
  // A key frame opens the next segment; the filler after the discard sits in front of it.
  s.key(15.0);
  s.key(20.0);
  ASSERT_EQ(s.out.size(), 2u);
  EXPECT_DOUBLE_EQ(s.out[1].duration, 5.0);
}

TEST(PtsContinuity, Rules) {
  struct Step {
    double raw;
    double want;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"steady 4 s", {{10, 10}, {14, 14}, {18, 18}}},
      {"jump forward continues at last + 5", {{10, 10}, {14, 14}, {500, 19}, {504, 23}}},
      {"back in time continues at last + 5", {{100, 100}, {104, 104}, {3, 109}, {7, 113}}},
      {"2 s spacing is pushed to 5 s steps", {{10, 10}, {12, 15}, {14, 20}}},
      {"within 2.5 s of expected stays", {{10, 10}, {17.4, 17.4}}},
  };
  for (const auto& c : cases) {
    PtsRecord r;
    for (const auto& st : c.steps) EXPECT_DOUBLE_EQ(pts_continuity(r, st.raw, std::nullopt, "ch"), st.want) << c.what;
  }
  // The attempt's own record, fresh, with a segment already open: continues 5 s after it.
  PtsRecord own;
  EXPECT_DOUBLE_EQ(pts_continuity(own, 3.0, 40.0, "ch"), 45.0);
}

TEST(PtsMappings, KeepsAtMostHundredStreams) {
  PtsMappings m;
  for (int i = 0; i < 130; ++i) m.correct("stream" + std::to_string(1000 + i), 10.0);
  EXPECT_EQ(m.size(), PtsMappings::max_entries);
  // Records persist across cutters of one stream.
  m.correct("x", 10.0);
  m.correct("x", 14.0);
  EXPECT_DOUBLE_EQ(m.load("x").last, 14.0);
}

TEST(TsCutter, ContinuityCarriesAcrossAttempts) {
  PidStatsMap pid_stats;
  PtsMappings mappings;
  std::vector<CutSegment> out;
  {
    TsCutter a("ch", pid_stats, mappings);
    a.feed(keyframe_packet(10.0), out);
    a.feed(keyframe_packet(14.0), out);
  }
  // A reconnection to a new encoder whose clock starts near zero.
  pid_stats.clear();
  TsCutter b("ch", pid_stats, mappings);
  b.feed(keyframe_packet(1.0), out);
  b.feed(keyframe_packet(5.0), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].duration, 4.0);
  EXPECT_DOUBLE_EQ(out[1].duration, 4.0);
  EXPECT_DOUBLE_EQ(mappings.load("ch").last, 23.0);
}

}  // namespace
}  // namespace pelorin::ingest
