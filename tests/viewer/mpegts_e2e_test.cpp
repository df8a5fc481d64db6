// The continuous /mpegts output through the real binary: real players over HTTP/1.1
// and HTTP/2, a reader that vanishes, and a channel that stops while its upstream stalls.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

nlohmann::json channel(const std::string& name, const std::string& status, const std::string& url) {
  return {{"name", name},
          {"title", name},
          {"source_urls", {url}},
          {"active_source_index", 0},
          {"is_active", true},
          {"status", status},
          {"enable_archive", false},
          {"archive_duration_hours", 1},
          {"transcode", false}};
}

// The first bytes of the stream (it never ends by itself).
HttpResponse head_of(const std::string& url, bool http2 = false) {
  HttpRequest r;
  r.url = url;
  r.timeout = 20s;
  r.max_body = 188 * 50;
  r.http2 = http2;
  r.headers = {{"User-Agent", "e2e-player/1.0"}};
  return http_request(r);
}

// The route tree answers /mpegts with the stream, not a JSON 404.
bool mpegts_route_present(const ServerProcess& server, const std::string& stream) {
  auto r = head_of(server.stream_url("/" + stream + "/mpegts"));
  return r.ok() && r.status == 200;
}

// Media time ffmpeg has read so far, from its -progress lines.
std::optional<double> progress_seconds(const std::string& out) {
  static const std::regex re(R"(out_time_us=(\d+))");
  std::optional<double> last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    last = std::stod((*it)[1].str()) / 1e6;
  return last;
}

std::vector<std::string> player_args(const std::string& input) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", "pipe:1",
          "-f",     "mpegts",       "-i",       input,      "-c",     "copy",  "-f",       "null", "-"};
}

// Keeps a player reading for `wall` and checks that it never stopped and that the
// media it read kept pace with the live source.
void play_for(ChildProcess& player, const char* what, Duration wall) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<double> early;
  EXPECT_TRUE(eventually([&] { return (early = progress_seconds(player.out())).has_value(); }, 15s))
      << what << ": no progress\n" << player.output();
  const auto early_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(wall - (early_at - started));
  EXPECT_TRUE(player.running()) << what << " ended early\n" << player.output();
  const auto late = progress_seconds(player.out());
  ASSERT_TRUE(early && late) << what;
  const double wall_read = std::chrono::duration<double>(std::chrono::steady_clock::now() - early_at).count();
  // Live media arrives at its own pace: allow two segments of slack.
  EXPECT_GE(*late - *early, wall_read - 2.5) << what << ": media stalled\n" << player.output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
}

std::string run_ss(std::vector<std::string> args) {
  args.insert(args.begin(), "ss");
  ChildProcess ss({.argv = std::move(args)});
  ss.wait(10s);
  return ss.out();
}

// The local port of the connection that process `pid` holds to the stream port.
std::optional<std::uint16_t> client_port_of(int pid, std::uint16_t port) {
  static const std::regex re(R"(127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:(\d+)\s+users:.*pid=(\d+),)");
  std::istringstream in(run_ss({"-Htnp", "state", "established", "( dport = :" + std::to_string(port) + " )"}));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re) && std::stoi(m[3].str()) == pid) return std::stoi(m[1].str());
  }
  return std::nullopt;
}

// The server still holds its side of that client's connection (open or half closed).
bool server_side_open(std::uint16_t port, std::uint16_t client_port) {
  auto out = run_ss({"-Htn", "state", "established", "state", "close-wait",
                     "( sport = :" + std::to_string(port) + " and dport = :" + std::to_string(client_port) + " )"});
  return out.find_first_not_of(" \n") != std::string::npos;
}

TEST(MpegtsE2e, PlayersReadTheStreamOverHttp1AndHttp2) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source({.segment_seconds = 1.0, .list_size = 6});
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({channel("live", "always_active", source.channel_url())}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  ASSERT_TRUE(mpegts_route_present(server, "live")) << server.output();

  const std::string url = server.stream_url("/live/mpegts");
  // The channel has segments once the first burst carries bytes.
  ASSERT_TRUE(eventually([&] { return head_of(url).body.size() >= 188 * 10; }, 60s, 500ms)) << server.output();

  for (bool h2 : {false, true}) {
    auto r = head_of(url, h2);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, h2 ? 2 : 11);
    EXPECT_EQ(r.header("content-type"), "video/mp2t");
    EXPECT_EQ(r.header("cache-control"), "no-cache, no-store");
    EXPECT_FALSE(r.header("x-generated-token"));
    if (!h2) {
      EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    }
    ASSERT_GE(r.body.size(), 188u);
    EXPECT_EQ(r.body[0], 0x47) << "starts on a TS packet";
  }

  auto probe = ffprobe(url);
  ASSERT_EQ(probe_streams(probe, "video").size(), 1u) << probe.dump();
  EXPECT_EQ(probe_streams(probe, "video")[0].value("codec_name", ""), "h264");
  ASSERT_EQ(probe_streams(probe, "audio").size(), 1u) << probe.dump();
  EXPECT_EQ(probe_streams(probe, "audio")[0].value("codec_name", ""), "aac");

  // ffmpeg speaks HTTP/1.1 itself; for HTTP/2 curl fetches and ffmpeg reads the pipe.
  ChildProcess h1({.argv = player_args(url)});
  const std::string h2_pipe = "curl -sS -N --http2-prior-knowledge -A e2e-h2 '" + url + "' | " +
                              [&] {
                                std::string cmd;
                                for (const auto& a : player_args("pipe:0")) cmd += a + " ";
                                return cmd;
                              }();
  ChildProcess h2({.argv = {"sh", "-c", h2_pipe}});
  std::thread other([&] { play_for(h2, "HTTP/2 curl | ffmpeg", 22s); });
  play_for(h1, "HTTP/1.1 ffmpeg", 22s);
  other.join();
  h1.stop();
  h2.stop();
  EXPECT_TRUE(server.running()) << server.output();
}

TEST(MpegtsE2e, VanishedReaderAndStoppedChannelEndTheResponse) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source({.segment_seconds = 1.0, .list_size = 6});
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  ServerProcess server;
  auto settings = server.base_settings();
  // Idle sessions go quickly, but not between two chunks or during the on-request start.
  settings["clean_task_time"] = 5;
  settings["on_request_timeout"] = 3;  // and so does a channel without viewers
  server.write_settings(settings);
  server.write_channels(nlohmann::json::array({channel("od", "on_request", source.channel_url())}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  ASSERT_TRUE(mpegts_route_present(server, "od")) << server.output();

  const std::string url = server.stream_url("/od/mpegts");
  TempDir dir("pelorin-mpegts-e2e");
  const auto kept = dir.path() / "kept.ts";
  auto file_size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(kept, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  // The first request starts the on-request channel; the reader that stays.
  ChildProcess stays({.argv = {"curl", "-sS", "-N", "--http1.1", "-A", "e2e-stays", "-o", kept.string(), url}});
  ASSERT_TRUE(eventually([&] { return file_size() >= 188 * 100; }, 60s, 200ms)) << server.output();

  // A reader that vanishes: its response must end without waiting for the channel.
  const auto port = server.ports().stream;
  {
    ChildProcess vanishes({.argv = {"curl", "-sS", "-N", "-A", "e2e-vanishes", "-o", "/dev/null", url}});
    std::optional<std::uint16_t> client;
    ASSERT_TRUE(eventually([&] { return (client = client_port_of(vanishes.pid(), port)).has_value(); }, 20s, 200ms))
        << run_ss({"-tnp"});
    ASSERT_TRUE(eventually([&] { return server_side_open(port, *client); }, 5s, 100ms));
    std::this_thread::sleep_for(2s);  // it gets some data first
    vanishes.signal(SIGKILL);
    vanishes.wait(5s);
    EXPECT_TRUE(eventually([&] { return !server_side_open(port, *client); }, 20s, 200ms))
        << "the vanished reader's connection is still open\n" << run_ss({"-tn"});
  }
  EXPECT_TRUE(stays.running());

  // The upstream stalls: no more segments, the session goes idle, the channel stops
  // for inactivity, and the stop itself ends the response normally.
  source.pause();
  auto ended = stays.wait(90s);
  ASSERT_TRUE(ended) << "the response did not end after the channel stopped\n" << server.log_text();
  EXPECT_EQ(ended->code, 0) << "curl: " << stays.err();  // a complete chunked body
  EXPECT_TRUE(server.wait_for_log("Stopping on_request stream od due to inactivity", 5s));
  EXPECT_TRUE(server.wait_for_log("MPEG-TS: stream od stopped, ending for session", 5s));
  EXPECT_GT(file_size(), 188u * 100);
  source.resume();
  EXPECT_TRUE(server.running()) << server.output();
}

}  // namespace
}  // namespace pelorin::test
