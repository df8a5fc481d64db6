// The archive proxy between two real servers: A records a live ffmpeg channel,
// B serves A's archive of it through the proxy. B's playlist names its own
// segments with B's viewer token, its segments are A's bytes, identical
// requests at once make one request to A, and tokens stay out of B's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/chunk_index.hpp"
#include "harness/child_process.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"
#include "recorded_index.hpp"

namespace pelorin::archive::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorin::test::FakeHttpServer;
using pelorin::test::http_get;
using pelorin::test::LiveHlsSource;
using pelorin::test::RecordedRequest;
using pelorin::test::Reply;
using pelorin::test::ServerProcess;

constexpr const char* kSourceToken = "SRC-TOKEN-A1-0123456789";
constexpr const char* kViewerToken = "VIEWER-B-TOKEN-9876543210";

// A token API that knows the two tokens of this test.
Reply token_answer(const RecordedRequest& r) {
  nlohmann::json reply = nlohmann::json::array();
  nlohmann::json body;
  try {
    body = r.json();
  } catch (const std::exception&) {
    return Reply::text(400, "not json");
  }
  for (const auto& e : body) {
    const auto token = e.value("token", "");
    const bool valid = token == kSourceToken || token == kViewerToken;
    reply.push_back({{"token", token}, {"valid", valid}, {"count_session", valid ? 20 : 0}});
  }
  return Reply::json(200, reply);
}

std::vector<std::string> uri_lines(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

nlohmann::json channel(const std::string& name, const std::string& url, bool archive, bool proxy) {
  return {{"name", name},
          {"title", name},
          {"source_urls", {url}},
          {"active_source_index", 0},
          {"is_active", true},
          {"status", archive ? "always_active" : "on_request"},
          {"enable_archive", archive},
          {"archive_duration_hours", 2},
          {"archive_proxy_source", proxy},
          {"transcode", false}};
}

TEST(ArchiveProxyE2e, SecondServerServesTheFirstServersArchive) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  pelorin::test::LiveOptions live;
  live.segment_seconds = 2.0;
  LiveHlsSource source(live);
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  FakeHttpServer api;
  api.on("POST", "/token", pelorin::test::Handler(token_answer));
  FakeHttpServer faulty;  // an upstream that answers what each case needs

  ServerProcess a({.name = "upstream"});
  auto sa = a.base_settings();
  sa["token_api_url"] = api.url("/token");
  a.write_settings(sa);
  a.write_channels(nlohmann::json::array({channel("news", source.channel_url(), true, false)}));
  a.start();
  ASSERT_TRUE(a.wait_for_stream_port()) << a.output();

  ServerProcess b({.name = "proxy"});
  auto sb = b.base_settings();
  sb["token_api_url"] = api.url("/token");
  b.write_settings(sb);
  const std::string upstream_url =
      fmt::format("hls://127.0.0.1:{}/news/index.m3u8?token={}", a.ports().stream, kSourceToken);
  b.write_channels(nlohmann::json::array(
      {channel("news", upstream_url, false, true),
       channel("faulty", "hls://" + faulty.url("/faulty/index.m3u8?token=x").substr(7), false, true)}));
  b.start();
  ASSERT_TRUE(b.wait_for_stream_port()) << b.output();

  const fs::path index_root = a.work_dir() / "indexes";
  ASSERT_TRUE(pelorin::test::eventually([&] { return recorded_seconds(index_root, "news").size() >= 5; }, 90s))
      << a.output();
  const auto seconds = recorded_seconds(index_root, "news");
  const std::int64_t first = seconds.front();
  const std::int64_t duration = seconds[4] - first;

  auto upstream = http_get(a.stream_url(fmt::format("/news/video-{}-{}.m3u8?token={}", first, duration, kSourceToken)));
  ASSERT_EQ(upstream.status, 200) << upstream.body << a.output();
  auto proxied = http_get(b.stream_url(fmt::format("/news/archive-{}-{}.m3u8?token={}", first, duration, kViewerToken)));
  ASSERT_EQ(proxied.status, 200) << proxied.body << b.output();
  EXPECT_EQ(proxied.header("content-type"), "application/vnd.apple.mpegurl");

  // B lists A's segment names under its own path with B's viewer token, never A's.
  const auto a_uris = uri_lines(upstream.body);
  const auto b_uris = uri_lines(proxied.body);
  ASSERT_GE(a_uris.size(), 3u) << upstream.body;
  ASSERT_EQ(b_uris.size(), a_uris.size()) << proxied.body;
  EXPECT_EQ(proxied.body.find(kSourceToken), std::string::npos) << proxied.body;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < b_uris.size(); ++i) {
    const std::string name = a_uris[i].substr(0, a_uris[i].find('?'));
    EXPECT_TRUE(name.starts_with("dvr-")) << name;
    EXPECT_EQ(b_uris[i], name + "?token=" + kViewerToken);
    names.push_back(name);
  }

  // Identical requests at once for a segment nobody fetched yet: one request reaches A.
  const std::string& shared = names[2];
  std::vector<std::thread> viewers;
  std::mutex mu;
  std::vector<pelorin::test::HttpResponse> replies;
  for (int i = 0; i < 4; ++i)
    viewers.emplace_back([&] {
      auto r = http_get(b.stream_url("/news/" + shared + "?token=" + kViewerToken));
      std::lock_guard lock(mu);
      replies.push_back(std::move(r));
    });
  for (auto& t : viewers) t.join();
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "video/mp2t");
    EXPECT_EQ(r.body, replies.front().body);
  }
  const std::string asked = "Processing archive segment: " + shared + " for stream news";
  ASSERT_TRUE(pelorin::test::eventually([&] { return occurrences(a.log_text(), asked) >= 1; }, 10s));
  EXPECT_EQ(occurrences(a.log_text(), asked), 1u);

  // Every segment through B is A's segment byte for byte.
  for (const auto& name : names) {
    auto via_b = http_get(b.stream_url("/news/" + name + "?token=" + kViewerToken));
    auto from_a = http_get(a.stream_url("/news/" + name + "?token=" + kSourceToken));
    ASSERT_EQ(via_b.status, 200) << name << via_b.body << b.output();
    ASSERT_EQ(from_a.status, 200) << name;
    ASSERT_FALSE(via_b.body.empty());
    EXPECT_TRUE(via_b.body == from_a.body) << name << ": " << via_b.body.size() << " vs " << from_a.body.size();
  }

  // Upstream faults, as B's viewers see them.
  const std::string window = fmt::format("-{}-60.m3u8", first);
  faulty.on("GET", "/faulty/video" + window, Reply::text(404, "gone"));
  auto missing = http_get(b.stream_url("/faulty/archive" + window + "?token=" + kViewerToken));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"message":"Archive not found on source"})");
  faulty.on("GET", "/faulty/video" + window, Reply::text(200, "<html>not a playlist</html>", "text/html"));
  auto garbage = http_get(b.stream_url("/faulty/archive" + window + "?token=" + kViewerToken));
  EXPECT_EQ(garbage.status, 200);
  EXPECT_TRUE(garbage.body.starts_with("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:5\n")) << garbage.body;
  EXPECT_TRUE(garbage.body.ends_with("\n#EXT-X-ENDLIST\n")) << garbage.body;
  EXPECT_EQ(uri_lines(garbage.body).size(), 0u);

  // Neither token is ever written whole to B's log.
  const std::string log = b.log_text();
  EXPECT_NE(log.find("Fetching source playlist from URL"), std::string::npos);
  EXPECT_EQ(log.find(kSourceToken), std::string::npos);
  EXPECT_EQ(log.find(kViewerToken), std::string::npos);
}


// A channel that records and proxies at once: a window it never recorded comes
// from upstream, playlist and every segment alike, and a player reads all of it;
// a window it recorded itself stays local.
TEST(ArchiveProxyE2e, RecordingProxyPlaysAWindowItNeverRecordedFromUpstream) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  pelorin::test::LiveOptions live;
  live.segment_seconds = 2.0;
  LiveHlsSource source(live);
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  FakeHttpServer api;
  api.on("POST", "/token", pelorin::test::Handler(token_answer));

  ServerProcess a({.name = "upstream"});
  auto sa = a.base_settings();
  sa["token_api_url"] = api.url("/token");
  // B records A's live playlist, backlog included, under each segment's own time: a
  // short live window keeps that backlog clear of the window B must not have recorded.
  sa["window_size"] = 3;
  a.write_settings(sa);
  a.write_channels(nlohmann::json::array({channel("news", source.channel_url(), true, false)}));
  a.start();
  ASSERT_TRUE(a.wait_for_stream_port()) << a.output();
  const fs::path a_index = a.work_dir() / "indexes";
  ASSERT_TRUE(pelorin::test::eventually([&] { return recorded_seconds(a_index, "news").size() >= 10; }, 90s))
      << a.output();
  const auto seconds = recorded_seconds(a_index, "news");
  const std::int64_t first = seconds.front();
  const std::int64_t duration = seconds[4] - first;

  // B starts after that window: it records the channel from now on, and proxies A.
  ServerProcess b({.name = "proxy"});
  auto sb = b.base_settings();
  sb["token_api_url"] = api.url("/token");
  b.write_settings(sb);
  const std::string upstream_url =
      fmt::format("hls://127.0.0.1:{}/news/index.m3u8?token={}", a.ports().stream, kSourceToken);
  b.write_channels(nlohmann::json::array({channel("news", upstream_url, true, true)}));
  b.start();
  ASSERT_TRUE(b.wait_for_stream_port()) << b.output();
  const fs::path b_index = b.work_dir() / "indexes";
  ASSERT_TRUE(pelorin::test::eventually([&] { return recorded_seconds(b_index, "news").size() >= 2; }, 90s))
      << b.output();
  ASSERT_GT(recorded_seconds(b_index, "news").front(), seconds[4]);

  auto upstream = http_get(a.stream_url(fmt::format("/news/video-{}-{}.m3u8?token={}", first, duration, kSourceToken)));
  ASSERT_EQ(upstream.status, 200) << upstream.body << a.output();
  const std::string playlist_url =
      b.stream_url(fmt::format("/news/archive-{}-{}.m3u8?token={}", first, duration, kViewerToken));
  auto proxied = http_get(playlist_url);
  ASSERT_EQ(proxied.status, 200) << proxied.body << b.output();
  const auto a_uris = uri_lines(upstream.body);
  const auto b_uris = uri_lines(proxied.body);
  ASSERT_GE(a_uris.size(), 3u) << upstream.body;
  ASSERT_EQ(b_uris.size(), a_uris.size()) << proxied.body;

  // Every listed segment is A's, byte for byte, not B's extraction of a second it never recorded.
  for (std::size_t i = 0; i < b_uris.size(); ++i) {
    const std::string name = a_uris[i].substr(0, a_uris[i].find('?'));
    EXPECT_EQ(b_uris[i], name + "?token=" + kViewerToken);
    auto via_b = http_get(b.stream_url("/news/" + b_uris[i]));
    auto from_a = http_get(a.stream_url("/news/" + name + "?token=" + kSourceToken));
    ASSERT_EQ(via_b.status, 200) << name << via_b.body << b.output();
    ASSERT_EQ(from_a.status, 200) << name;
    ASSERT_FALSE(via_b.body.empty());
    EXPECT_TRUE(via_b.body == from_a.body) << name << ": " << via_b.body.size() << " vs " << from_a.body.size();
  }

  // A player reads the whole window through B.
  pelorin::test::TempDir out_dir("pelorin-proxy-playback");
  const fs::path out = out_dir.path() / "window.ts";
  pelorin::test::ChildProcess ffmpeg({.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", playlist_url, "-c",
                                               "copy", "-f", "mpegts", out.string()}});
  auto done = ffmpeg.wait(60s);
  ASSERT_TRUE(done && done->success()) << ffmpeg.output() << b.output();
  auto probe = pelorin::test::ffprobe(out.string());
  EXPECT_FALSE(pelorin::test::probe_streams(probe, "video").empty()) << probe.dump();
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.8 * static_cast<double>(duration))
      << probe.dump();

  // A window B recorded itself is B's own: its names are B's and play from B's files.
  const auto own = recorded_seconds(b_index, "news");
  auto local = http_get(b.stream_url(fmt::format("/news/archive-{}-{}.m3u8?token={}", own.front(),
                                                 own.back() - own.front(), kViewerToken)));
  ASSERT_EQ(local.status, 200) << local.body;
  const auto local_uris = uri_lines(local.body);
  ASSERT_FALSE(local_uris.empty()) << local.body;
  EXPECT_NE(local.body.find("#EXT-X-VERSION:3\r\n"), std::string::npos) << local.body;
  auto own_segment = http_get(b.stream_url("/news/" + local_uris.front()));
  ASSERT_EQ(own_segment.status, 200) << own_segment.body << b.output();
  EXPECT_EQ(own_segment.body.size() % 188, 0u);
}

}  // namespace
}  // namespace pelorin::archive::test
