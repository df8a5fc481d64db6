// Every timeshift form through the real binary and ffmpeg, over a recorded stretch
// in which two segments start in the same second: each recorded segment is served
// once, in order, byte for byte (so the packets' continuity counters run on across
// the joins), each entry claims the segment's own duration, and ffmpeg plays the
// whole stretch with steady time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/chunk_index.hpp"
#include "archive/layout.hpp"
#include "archive/segment_names.hpp"
#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"

namespace pelorin::archive::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorin::test::http_get;

// The size of an MPEG transport stream packet. The helpers below take the offset of a packet's
// first byte, so the walks over a stream advance by this step.
constexpr std::size_t kPacket = 188;

// The PID is 13 bits: the low five of byte 1, then byte 2. The mask drops the flags that share
// byte 1, so 0x41 0x00 gives 0x100.
std::uint16_t pid_of(const std::string& ts, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(ts[at + 1]) & 0x1F) << 8 |
                                    static_cast<unsigned char>(ts[at + 2]));
}

// The PTS of a packet that starts a PES, when it carries one.
std::optional<std::int64_t> pes_pts(const std::string& ts, std::size_t at) {
  // Plain char may be signed, and a byte from 0x80 up would then spoil the shifts and comparisons
  // below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(ts[at + i]); };
  // The packet must both start a payload unit (0x40) and carry payload (0x10).
  if ((b(1) & 0x40) == 0 || (b(3) & 0x10) == 0) return std::nullopt;
  std::size_t p = 4;
  // Skips the adaptation field, which is its length byte plus that many bytes: a length of 7 puts
  // the PES at 4 + 1 + 7 = 12.
  if (b(3) & 0x20) p += 1 + b(4);
  // Nine bytes of PES header and five of PTS must fit in this packet. The bound is tested first,
  // since a large adaptation length could put p beyond the packet; then come the start code 00 00
  // 01 and the flag that a PTS is present.
  if (p + 14 > kPacket || b(p) != 0 || b(p + 1) != 0 || b(p + 2) != 1 || (b(p + 7) & 0x80) == 0) return std::nullopt;
  const std::size_t q = p + 9;
  // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that is masked or
  // shifted away. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second at 90 kHz.
  return (std::int64_t{b(q)} & 0x0E) << 29 | std::int64_t{b(q + 1)} << 22 | (std::int64_t{b(q + 2)} & 0xFE) << 14 |
         std::int64_t{b(q + 3)} << 7 | std::int64_t{b(q + 4)} >> 1;
}

bool random_access(const std::string& ts, std::size_t at) {
  const auto b3 = static_cast<unsigned char>(ts[at + 3]);
  // The flags byte exists only when the adaptation field has a length above zero; without that
  // test a byte of something else would be read as flags.
  return (b3 & 0x20) && static_cast<unsigned char>(ts[at + 4]) > 0 && (static_cast<unsigned char>(ts[at + 5]) & 0x40);
}

// Continuity counters of every PID with payload run on by one (mod 16) from packet
// to packet: a lost or repeated stretch of a stream shows as a break. The text of the
// first break, or "".
std::string continuity_break(const std::string& ts) {
  std::map<std::uint16_t, int> last;
  for (std::size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
    if (ts[at] != '\x47') return fmt::format("no sync byte at {}", at);
    const std::uint16_t pid = pid_of(ts, at);
    const auto b3 = static_cast<unsigned char>(ts[at + 3]);
    // Null packets and packets without payload do not advance a counter, so comparing them would
    // report false breaks.
    if (pid == 0x1FFF || (b3 & 0x10) == 0) continue;
    const int cc = b3 & 0x0F;
    auto it = last.find(pid);
    // The first packet of a PID only sets its starting value. After 15 the next must be 0; a
    // repeated counter is a break as well.
    if (it != last.end() && cc != (it->second + 1) % 16)
      return fmt::format("PID {} counter {} after {} at byte {}", pid, cc, it->second, at);
    last[pid] = cc;
  }
  return {};
}

double probe_duration(const std::string& file) {
  auto probe = pelorin::test::ffprobe(file);
  return std::stod(probe["format"]["duration"].get<std::string>());
}

// A newline at the very end adds no empty line, a last line without one is kept, and blank lines
// in between stay as empty strings.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The duration stays text so that the test can compare its three decimals exactly.
struct Entry {
  std::string extinf;
  std::string uri;
};

std::vector<Entry> entries_of(const std::string& playlist) {
  std::vector<Entry> out;
  std::string extinf;
  for (auto line : split_lines(playlist)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The tag is 8 characters long, so "#EXTINF:2.000," has its comma at 13 and yields the 5
    // characters "2.000". The value is held until the URI line that follows.
    if (line.starts_with("#EXTINF:")) extinf = line.substr(8, line.find(',') - 8);
    else if (!line.empty() && line[0] != '#') out.push_back({extinf, line});
  }
  return out;
}

TEST(TimeshiftForms, EveryRecordedSegmentOnceWithItsOwnDurationInEveryForm) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  // 8 s of picture, a key frame every 0.2 s, no B-frames: cuts anywhere on the grid.
  pelorin::test::MediaSpec spec;
  spec.duration_seconds = 8.0;
  // Without audio, the PES time stamps read below are those of the video.
  spec.audio_languages = {};
  spec.gop_frames = 5;
  spec.extra_args = {"-bf", "0"};
  const std::string source = pelorin::test::read_file(pelorin::test::make_media(spec));
  ASSERT_EQ(source.size() % kPacket, 0u);

  // Cut at the PAT before the key frames 0, 2.0, 2.4, 4.4 and 6.4 s in: the segments
  // of 2.0 and 2.4 s start in one second.
  const std::vector<double> wanted = {0.0, 2.0, 2.4, 4.4, 6.4};
  std::vector<std::size_t> cuts;
  std::vector<std::int64_t> cut_pts;
  std::optional<std::int64_t> first_pts;
  std::size_t last_pat = 0;
  for (std::size_t at = 0; at + kPacket <= source.size() && cuts.size() < wanted.size(); at += kPacket) {
    // The PAT comes before the key frame it belongs to, so its offset has to be remembered until
    // that key frame is recognised.
    if (pid_of(source, at) == 0) last_pat = at;
    if (!random_access(source, at)) continue;
    auto pts = pes_pts(source, at);
    if (!pts) continue;
    if (!first_pts) first_pts = *pts;
    // Takes the first key frame at or after the wanted time; the small margin keeps floating-point
    // error from pushing the cut to the next one, 0.2 s later.
    if (static_cast<double>(*pts - *first_pts) / 90000.0 + 1e-6 >= wanted[cuts.size()]) {
      cuts.push_back(cuts.empty() ? 0 : last_pat);  // the first holds the file's head
      cut_pts.push_back(*pts - *first_pts);
    }
  }
  ASSERT_EQ(cuts.size(), wanted.size());
  // The end of the file closes the last segment: five cuts become six bounds, and segment i runs
  // from cuts[i] to cuts[i + 1].
  cuts.push_back(source.size());

  pelorin::test::TempDir work("pelorin-timeshift");
  std::vector<std::string> segments;
  std::vector<double> durations;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    segments.push_back(source.substr(cuts[i], cuts[i + 1] - cuts[i]));
    const fs::path f = work.write(fmt::format("seg{}.ts", i), segments.back());
    // Measured on the cut file, the same way as the served one later, so that the two durations
    // are comparable.
    durations.push_back(probe_duration(f.string()));
  }

  // Recorded half an hour into the previous hour, well inside the retention.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // At 10:20 this gives 09:30. The stretch is thus 30 to 90 minutes old, inside the two hours
  // kept, and lies within one hour, so one set of hour files holds it.
  const std::int64_t base = now / 3600 * 3600 - 1800;
  std::vector<std::int64_t> starts;
  // Whole-second division makes the collision: 180000 and 216000 ticks both give 2, so the starts
  // are base + 0, 2, 2, 4 and 6.
  for (std::int64_t pts : cut_pts) starts.push_back(base + pts / 90000);
  ASSERT_EQ(starts[1], starts[2]) << "the fixture needs two segments in one second";

  pelorin::test::LiveHlsSource upstream;
  ASSERT_TRUE(upstream.wait_ready(2)) << upstream.ffmpeg_log();
  pelorin::test::ServerProcess server;
  const fs::path archive_root = work.mkdir("archive");
  auto settings = server.base_settings();
  settings["archive_path"] = nlohmann::json::array({archive_root.string()});
  server.write_settings(settings);
  server.write_channels(nlohmann::json::array({{{"name", "ts"},
                                                {"title", "ts"},
                                                {"source_urls", {upstream.channel_url()}},
                                                {"active_source_index", 0},
                                                {"is_active", true},
                                                {"status", "always_active"},
                                                {"enable_archive", true},
                                                {"archive_duration_hours", 2},
                                                {"transcode", false}}}));
  const auto files = hour_files(archive_root, server.work_dir() / "indexes", "ts", *hour_stamp(base));
  ASSERT_TRUE(files);
  fs::create_directories(files->day_dir);
  fs::create_directories(files->index_day_dir);
  std::string dvr, segidx;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The offset is the data's length before this segment is appended; swapping the two lines
    // would point each entry at the end of its own bytes.
    segidx += format_segidx_line(starts[i], dvr.size(), durations[i], true);
    dvr += segments[i];
  }
  pelorin::test::write_file(files->dvr, dvr);
  pelorin::test::write_file(files->segidx, segidx);
  pelorin::test::write_file(files->idx, format_range(starts.front(), starts.back() + 2));
  // The recording is already on disk when the server starts, so it has to be found there and not
  // learnt from the writer.
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  // The last segment starts at base + 6, so a span of 7 keeps that second inside the requested
  // window.
  const std::int64_t span = starts.back() - base + 1;
  // The same window each time: the first form gives its start and end as absolute seconds, the
  // others a start and a length.
  const std::vector<std::string> forms = {
      fmt::format("/ts/archive.m3u8?utc={}&lutc={}", base, base + span),
      fmt::format("/ts/archive-{}-{}.m3u8", base, span),
      fmt::format("/ts/index-{}-{}.m3u8", base, span),
      fmt::format("/ts/video-{}-{}.m3u8", base, span),
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    std::string path = form;
    if (form.find("utc=") != std::string::npos) {
      // The utc form answers with a redirect, followed by hand here so that the 302 itself is
      // checked.
      auto moved = pelorin::test::http_request({.url = server.stream_url(form)});
      ASSERT_EQ(moved.status, 302) << moved.body;
      path = moved.header("location").value_or("");
    }
    auto playlist = http_get(server.stream_url(path));
    ASSERT_EQ(playlist.status, 200) << playlist.body << server.output();
    // Every entry claims at most 5 s here, so the target stays at 5.
    EXPECT_NE(playlist.body.find("#EXT-X-TARGETDURATION:5\r\n"), std::string::npos) << playlist.body;
    // The pieces are contiguous cuts of one encode, so no join may be announced as a break.
    EXPECT_EQ(playlist.body.find("#EXT-X-DISCONTINUITY"), std::string::npos) << playlist.body;
    const auto entries = entries_of(playlist.body);
    // Losing one of the two segments that share a second would give 4 entries, repeating one 6.
    // The loop below indexes by entry, so a mismatch must stop here.
    ASSERT_EQ(entries.size(), segments.size()) << playlist.body << server.output();

    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string name = entries[i].uri.substr(0, entries[i].uri.find('?'));
      // The third segment shares its start second with the second one, so its name needs the
      // ordinal 1 to tell them apart; the others have 0.
      EXPECT_EQ(name, *build_archive_segment_name(starts[i], i == 2 ? 1 : 0)) << i;
      EXPECT_EQ(entries[i].extinf, fmt::format("{:.3f}", durations[i])) << i;
      auto seg = http_get(server.stream_url("/ts/" + entries[i].uri));
      ASSERT_EQ(seg.status, 200) << entries[i].uri << seg.body;
      // Compared as a bool so that a failure does not print whole binary segments.
      EXPECT_TRUE(seg.body == segments[i]) << "entry " << i << " is not the segment recorded there";
      const fs::path f = work.write(fmt::format("served{}.ts", i), seg.body);
      // Writing three decimals rounds by up to 0.0005 s, which the margin covers.
      EXPECT_NEAR(std::stod(entries[i].extinf), probe_duration(f.string()), 0.0015) << i;
      joined += seg.body;
    }
    EXPECT_EQ(continuity_break(joined), "");
    EXPECT_TRUE(joined == source) << "the stretch served is not the stretch recorded";

    // ffmpeg plays the form through: every frame once, time stamps one frame apart.
    const fs::path out = work / "played.ts";
    // ffmpeg is given the original form, not the redirected path, so it must follow the redirect
    // itself. Copying the stream leaves the encoded frames as they were served.
    pelorin::test::ChildProcess ffmpeg({.argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "warning", "-i",
                                                 server.stream_url(form), "-c", "copy", "-f", "mpegts", out.string()}});
    auto done = ffmpeg.wait(60s);
    ASSERT_TRUE(done && done->success()) << ffmpeg.output();
    // ffmpeg can exit with success and still complain about its input, so its warnings are
    // searched too.
    for (const char* bad : {"corrupt", "discontinuity", "Non-monotonous", "non monotonically"})
      EXPECT_EQ(ffmpeg.output().find(bad), std::string::npos) << ffmpeg.output();
    auto probe = pelorin::test::run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                             "packet=pts", "-of", "csv=p=0", out.string()});
    ASSERT_TRUE(probe.success()) << probe.err;
    std::vector<std::int64_t> pts;
    for (const auto& line : split_lines(probe.out))
      if (!line.empty()) pts.push_back(std::stoll(line));
    // 8 s at 25 frames a second, as a key frame every 5 frames is one every 0.2 s.
    EXPECT_EQ(pts.size(), 200u);
    std::sort(pts.begin(), pts.end());
    // One frame at 25 a second is 90000 / 25 = 3600 ticks. A repeated frame would show as 0, a
    // missing one as 7200.
    for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], 3600) << "frame " << i;
  }
}

}  // namespace
}  // namespace pelorin::archive::test
