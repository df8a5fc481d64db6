// A channel with transcoding on, through the real binary: the segments viewers are
// served carry the new picture size and keep the source's timestamps. (That a stopped
// channel leaves no temporary file is shown in-process, where a channel can be stopped.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

struct Probed {
  int width = 0;
  int height = 0;
  double start = 0;
  double duration = 0;
  std::string name;
};

std::optional<Probed> probe_segment(const std::filesystem::path& file) {
  auto r = run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height:format=start_time,duration", "-print_format", "json", file.string()},
                       60s);
  if (!r.success()) return std::nullopt;
  auto j = nlohmann::json::parse(r.out);
  Probed p;
  p.width = j.at("streams").at(0).at("width").get<int>();
  p.height = j.at("streams").at(0).at("height").get<int>();
  p.start = std::stod(j.at("format").at("start_time").get<std::string>());
  p.duration = std::stod(j.at("format").at("duration").get<std::string>());
  return p;
}

std::vector<std::string> playlist_uris(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

TEST(TranscodeServedE2e, ViewersGetTheNewPictureSizeWithTheSourceTimestamps) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source({.segment_seconds = 2.0, .list_size = 6});  // 320x240
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();

  TempDir tmp;
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({{{"name", "tcode"},
                                                {"title", "tcode"},
                                                {"source_urls", {source.channel_url()}},
                                                {"active_source_index", 0},
                                                {"is_active", true},
                                                {"status", "always_active"},
                                                {"enable_archive", false},
                                                {"archive_duration_hours", 1},
                                                {"transcode", true},
                                                {"transcode_settings",
                                                 {{"resolution", "160x120"}, {"video_bitrate", 300}}}}}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  // A transcode that misses its 5-second bound leaves that one segment as the source made
  // it, which a loaded machine may do now and then: gather served segments until three
  // transcoded ones have been seen.
  std::vector<std::string> seen;
  std::vector<Probed> probed;
  int transcoded = 0;
  const bool enough = eventually(
      [&] {
        HttpRequest list;
        list.url = server.stream_url("/tcode/index.m3u8");
        auto r = http_request(list);
        if (r.status != 200) return false;
        for (const auto& uri : playlist_uris(r.body)) {
          if (std::find(seen.begin(), seen.end(), uri) != seen.end()) continue;
          HttpRequest get;
          get.url = server.stream_url("/tcode/" + uri);
          auto seg = http_request(get);
          if (seg.status != 200) continue;
          seen.push_back(uri);
          auto file = tmp.path() / "served.ts";
          write_file(file, seg.body);
          auto p = probe_segment(file);
          std::filesystem::remove(file);
          if (!p) continue;
          p->name = uri;
          probed.push_back(*p);
          if (p->width == 160 && p->height == 120) ++transcoded;
        }
        return transcoded >= 3;
      },
      180s, 1s);
  ASSERT_TRUE(enough) << transcoded << " transcoded of " << probed.size() << "\n" << server.output();

  for (std::size_t i = 0; i < probed.size(); ++i) {
    const auto& p = probed[i];
    EXPECT_TRUE((p.width == 160 && p.height == 120) || (p.width == 320 && p.height == 240))
        << "segment " << p.name << " is " << p.width << "x" << p.height;
    // Each served segment starts where the one before it ended: the transcoder keeps the
    // source's clock instead of restarting it at zero.
    if (i > 0) {
      EXPECT_GT(p.start, 1.0) << p.name;
      EXPECT_NEAR(p.start, probed[i - 1].start + probed[i - 1].duration, 0.5) << p.name;
    }
  }
}

}  // namespace
}  // namespace pelorin::test
