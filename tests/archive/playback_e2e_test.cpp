// Timeshift playback through the real binary: a channel records a live ffmpeg
// source, then its archive is requested over the viewer port, played through by
// ffmpeg, and refused with the exact replies for bad windows and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "harness/server_process.hpp"
#include "harness/wait.hpp"
#include "recorded_index.hpp"
#include "harness/media.hpp"

namespace pelorin::archive::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorin::test::http_get;
using pelorin::test::HttpRequest;
using pelorin::test::LiveHlsSource;
using pelorin::test::ServerProcess;

// The reply for a window without recordings. The mix of \n and \r\n endings is part of what is
// compared, so it must not be evened out.
constexpr std::string_view kEmpty =
    "#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXT-X-ENDLIST\n";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// All steps share one recording: the window taken from its index feeds the redirect, the playlist,
// the segment requests and the bad cases, and the playlist's token opens the segments.
TEST(ArchivePlayback, RecordedWindowPlaysThroughAndBadRequestsGetTheirReplies) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  pelorin::test::LiveOptions live;
  // Shorter than the 5 seconds that every segment name carries, so the playlist has to take its
  // durations from the index and not from the names.
  live.segment_seconds = 2.0;
  LiveHlsSource upstream(live);
  ASSERT_TRUE(upstream.wait_ready(2)) << upstream.ffmpeg_log();

  ServerProcess server;
  // Settings and channels are written before the server is started.
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({{{"name", "rec"},
                                                {"title", "rec"},
                                                {"source_urls", {upstream.channel_url()}},
                                                {"active_source_index", 0},
                                                {"is_active", true},
                                                {"status", "always_active"},
                                                {"enable_archive", true},
                                                {"archive_duration_hours", 2},
                                                {"transcode", false}}}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  const fs::path index_root = server.work_dir() / "indexes";
  // Four recorded seconds are needed, since the fourth becomes the end of the window. With
  // 2-second segments that is about eight seconds of source; the rest of the 90 s is slack for a
  // slow machine.
  ASSERT_TRUE(pelorin::test::eventually([&] { return recorded_seconds(index_root, "rec").size() >= 4; }, 90s))
      << server.output();
  // The recorder is still running, so this reading may hold more than four. Only the first four
  // matter, which keeps the window fixed while the archive grows.
  const auto seconds = recorded_seconds(index_root, "rec");
  const std::int64_t first = seconds.front();
  const std::int64_t last = seconds[3];

  // The utc/lutc form redirects to the archive playlist, the token re-encoded.
  HttpRequest redirect;
  // The query gives start and end, the redirect target start and length: utc=1000&lutc=1007
  // becomes archive-1000-7. The token's %26 must stay encoded, or the & would split it into two
  // parameters.
  redirect.url = server.stream_url(fmt::format("/rec/archive.m3u8?utc={}&lutc={}&token=a%26b&filter.tracks=v1a2",
                                               first, last + 1));
  auto moved = pelorin::test::http_request(redirect);
  ASSERT_EQ(moved.status, 302) << moved.error << moved.body;
  EXPECT_EQ(moved.header("location"),
            fmt::format("/rec/archive-{}-{}.m3u8?token=a%26b&filter.tracks=v1a2", first, last + 1 - first));
  // With neither token nor filter the target must end at .m3u8, without a stray question mark.
  auto plain = pelorin::test::http_request(
      {.url = server.stream_url(fmt::format("/rec/archive.m3u8?utc={}&lutc={}", first, last + 1))});
  EXPECT_EQ(plain.header("location"), fmt::format("/rec/archive-{}-{}.m3u8", first, last + 1 - first));

  // The playlist of the recorded window: byte-exact head and entries, the
  // session's generated token on every segment.
  const std::string playlist_url = server.stream_url(fmt::format("/rec/archive-{}-{}.m3u8", first, last - first));
  auto playlist = http_get(playlist_url);
  ASSERT_EQ(playlist.status, 200) << playlist.body << server.output();
  EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
  auto token = playlist.header("x-generated-token");
  // Fatal, because the token is dereferenced for every expected entry and segment request below.
  ASSERT_TRUE(token && !token->empty());
  // Every recorded segment of the window, those of one second each with its ordinal,
  // each claiming the duration the index holds.
  // A loaded machine can delay the source past the clock's tolerance: the recorder
  // then marks the entry, and a late start leaves a gap; both begin a discontinuity.
  struct Listed {
    std::int64_t t = 0;
    std::string name;
    // Kept as the index's own text, so that it goes into #EXTINF unchanged; it is converted to a
    // number only for the arithmetic.
    std::string duration;
    bool marked = false;
  };
  std::vector<Listed> listed;
  std::map<std::int64_t, std::uint32_t> in_second;
  // The counter starts at 0 for each new second, so two segments of one second get ordinals 0 and
  // 1, and the second name ends in -05000-1.ts. Entries recorded since the window was chosen are
  // filtered out by time.
  for (const auto& e : recorded_entries(index_root, "rec"))
    if (e.t >= first && e.t <= last)
      listed.push_back({e.t, *build_archive_segment_name(e.t, in_second[e.t]++), e.duration, e.marked});
  double longest = 0;
  for (const auto& l : listed) longest = std::max(longest, std::stod(l.duration));
  // The longest duration rounded up, but at least 5: 2.000 gives 5, 6.006 gives 7.
  const auto target = static_cast<std::int64_t>(std::max(5.0, std::ceil(longest)));
  std::string want = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:{}\r\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n",
      target);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& l = listed[i];
    // Starts are whole seconds while durations have fractions, so a fifth of the target is allowed
    // as wobble. After a 2.000 s segment with target 5 the limit is 3 s: a start 3 s later is no
    // gap, one 4 s later is.
    const bool gap = i > 0 && static_cast<double>(l.t - listed[i - 1].t) >
                                  std::stod(listed[i - 1].duration) + 0.2 * static_cast<double>(target);
    // The first entry gets no tag even when marked, as nothing in the playlist comes before it.
    if (i > 0 && (l.marked || gap)) want += "#EXT-X-DISCONTINUITY\r\n";
    // The date is parsed back from the segment name rather than taken from the entry, so name and
    // date must agree.
    want += fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\r\n#EXTINF:{},\r\n{}?token={}\r\n",
                        rfc3339_seconds(*parse_segment_timestamp(l.name)), l.duration, l.name, *token);
  }
  want += "#EXT-X-ENDLIST\n";
  EXPECT_EQ(playlist.body, want);

  // Each listed segment is whole TS packets, as long as its entry says.
  pelorin::test::TempDir seg_dir("pelorin-playback-seg");
  for (const auto& l : listed) {
    auto seg = http_get(server.stream_url("/rec/" + l.name + "?token=" + *token));
    ASSERT_EQ(seg.status, 200) << l.name << seg.body;
    EXPECT_EQ(seg.header("content-type"), "video/mp2t");
    // Checked before the packet arithmetic, because an empty body would pass both the remainder
    // check and the loop.
    ASSERT_FALSE(seg.body.empty());
    EXPECT_EQ(seg.body.size() % 188, 0u);
    // Fatal, so that a segment out of step gives one failure and not one for each packet.
    for (std::size_t p = 0; p < seg.body.size(); p += 188) ASSERT_EQ(seg.body[p], '\x47') << l.name << " at " << p;
    const auto file = seg_dir.write("seg.ts", seg.body);
    auto probe = pelorin::test::ffprobe(file.string());
    // TS stores no duration; ffprobe works it out from the timestamps, hence the quarter second of
    // tolerance.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), std::stod(l.duration), 0.25) << l.name;
  }

  // A player reads the whole window: ffmpeg copies it into one valid TS file.
  pelorin::test::TempDir out_dir("pelorin-playback");
  const fs::path out = out_dir.path() / "window.ts";
  // Copying without re-encoding keeps the recorded streams as they are, and -nostdin stops ffmpeg
  // from reading the test's input.
  pelorin::test::ChildProcess ffmpeg({.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", playlist_url, "-c",
                                               "copy", "-f", "mpegts", out.string()}});
  auto done = ffmpeg.wait(60s);
  ASSERT_TRUE(done && done->success()) << ffmpeg.output() << server.output();
  auto probe = pelorin::test::ffprobe(out.string());
  EXPECT_FALSE(pelorin::test::probe_streams(probe, "video").empty()) << probe.dump();
  // Only a loose lower bound: it catches an output that stopped almost at once, while the exact
  // lengths were checked per segment above.
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 1.0) << probe.dump();

  // Bad inputs and their exact replies.
  const std::int64_t now = unix_now();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The huge duration is the largest signed 64-bit value, so adding it to the start would
  // overflow; it has to be refused. Two hours before the first recorded second is a valid request
  // with nothing to list, hence 200 and the empty playlist. A month 13, a name without a date and
  // a well-formed second that was never recorded all get the same 404.
  const std::vector<Case> cases = {
      {fmt::format("/rec/archive-{}-60.m3u8", now + 1000), 500,
       R"({"message":"Internal Server Error: Requested time is in the future"})"},
      {fmt::format("/rec/archive-{}-60.m3u8", now - 315360000 - 1000), 500,
       R"({"message":"Internal Server Error: Requested time is too old"})"},
      {"/rec/archive.m3u8?utc=10&lutc=5", 500,
       R"({"message":"Internal Server Error: End time must be greater than start time"})"},
      {"/rec/archive.m3u8?utc=x&lutc=5", 500, R"({"message":"Internal Server Error: Invalid utc parameter"})"},
      {fmt::format("/rec/archive-{}-9223372036854775807.m3u8", first), 500,
       R"({"message":"Internal Server Error: Requested duration is out of range"})"},
      {fmt::format("/rec/archive-{}-60.m3u8?filter.tracks=x", first), 400,
       "Invalid filter.tracks parameter: Invalid character in filter: x"},
      {fmt::format("/nosuch/archive-{}-60.m3u8", first), 404, R"({"message":"Stream not found"})"},
      {fmt::format("/rec/archive-{}-60.m3u8", first - 7200), 200, std::string(kEmpty)},
      {"/rec/dvr-2024/13/05/07/08/09-05000.ts", 404, R"({"message":"Not Found"})"},
      {"/rec/dvr-abc-05000.ts", 404, R"({"message":"Not Found"})"},
      {"/rec/dvr-2000/01/01/00/00/00-05000.ts", 404, R"({"message":"Not Found"})"},
  };
  for (const auto& c : cases) {
    auto r = http_get(server.stream_url(c.path));
    // Not fatal, so one wrong reply does not hide the results of the remaining cases.
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace pelorin::archive::test
