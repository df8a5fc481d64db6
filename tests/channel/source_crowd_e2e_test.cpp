// A crowd of hostile sources through the real binary: eight channels whose sources declare a
// segment at the cap, send all but its last byte and hold, beside a healthy channel whose
// live playlist must go on advancing with no failed fetch and no failover; and channels whose
// source delivers a whole 60 MiB segment every second, whose memory stays bounded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness/child_process.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/media.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"
#include "ingest/holding_source.hpp"
#include "switchable_hls.hpp"

namespace pelorin::channel::test::crowd {
namespace {

using namespace std::chrono_literals;
using pelorin::test::eventually;
using pelorin::test::Reply;

using pelorin::test::resident_bytes;

// The last segment URI of a live playlist, empty when it lists none.
std::string last_segment(const std::string& playlist) {
  std::string last;
  std::istringstream in(playlist);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') last = line;
  }
  return last;
}

// Lines of the server's log about `channel` that tell of a failed fetch or a failover.
std::vector<std::string> trouble_lines(const std::string& log, const std::string& channel) {
  static const std::vector<std::string> kinds = {"Failed to fetch", "Failed to read", "Timeout fetching",
                                                 "No room to fetch", "Switching stream"};
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const bool ours = line.find("for " + channel) != std::string::npos ||
                      line.find("stream " + channel + " ") != std::string::npos;
    if (!ours) continue;
    for (const auto& k : kinds)
      if (line.find(k) != std::string::npos) out.push_back(line);
  }
  return out;
}

pelorin::test::ServerProcess make_server() {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Freed memory held back by the sanitizer would count as resident here.
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=8";
  return pelorin::test::ServerProcess({.env = {{"ASAN_OPTIONS", asan}}});
}

TEST(SourceCrowdE2e, EightHoldingSourcesLeaveTheHealthyChannelItsRoom) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  SwitchableHls control;
  ASSERT_TRUE(control.wait_ready()) << control.log();
  std::vector<std::unique_ptr<ingest::test::HoldingSource>> hostile;
  for (int i = 0; i < 8; ++i) hostile.push_back(std::make_unique<ingest::test::HoldingSource>(64u << 20, 1, 2));

  auto server = make_server();
  server.write_settings(server.base_settings());
  // The control channel has a backup, so that a fault it does not have could move it there.
  auto channels = nlohmann::json::array(
      {pelorin::test::channel_definition("control", {control.channel_url(), control.channel_url() + "?backup=1"})});
  for (int i = 0; i < 8; ++i)
    channels.push_back(pelorin::test::channel_definition(fmt::format("hostile{}", i), {hostile[i]->url()}));
  server.write_channels(channels);
  server.start();
  const pid_t pid = server.process().pid();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  const auto playlist_url = server.stream_url("/control/index.m3u8");
  ASSERT_TRUE(eventually([&] { return !last_segment(pelorin::test::http_get(playlist_url).body).empty(); }, 60s))
      << server.log_text();
  // Every hostile source has been asked for its segment and some hold one now.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& h : hostile)
          if (h->segment_requests() == 0) return false;
        return true;
      },
      60s));
  const std::uint64_t baseline = resident_bytes(pid);

  // For 60 s: the control playlist advances at every sample within a few target durations
  // (1 s segments), and the log never tells of a failed fetch or a failover of it.
  std::string seen = last_segment(pelorin::test::http_get(playlist_url).body);
  auto seen_at = std::chrono::steady_clock::now();
  std::size_t advances = 0;
  std::size_t most_holding = 0;
  std::uint64_t peak = baseline;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(server.running()) << "the server died: " << server.output();
    std::size_t holding = 0;
    for (const auto& h : hostile) holding += h->holding();
    most_holding = std::max(most_holding, holding);
    peak = std::max(peak, resident_bytes(pid));
    const auto now_last = last_segment(pelorin::test::http_get(playlist_url).body);
    const auto now = std::chrono::steady_clock::now();
    if (!now_last.empty() && now_last != seen) {
      seen = now_last;
      seen_at = now;
      ++advances;
    }
    ASSERT_LT(now - seen_at, 5s) << "the control playlist stood still at " << seen;
    const auto trouble = trouble_lines(server.log_text(), "control");
    ASSERT_TRUE(trouble.empty()) << trouble.front();
    std::this_thread::sleep_for(200ms);
  }
  std::size_t requests = 0;
  for (const auto& h : hostile) requests += h->segment_requests();
  std::cout << "Control playlist advanced " << advances << " times in 60 s; hostile segment requests: " << requests
            << ", at most " << most_holding << " holding at once; resident memory " << (baseline >> 20) << " MiB, at most "
            << (peak >> 20) << " MiB\n";
  EXPECT_GE(most_holding, 2u) << "the hostile sources never held their segments";
  // Their held fetches were cut off at the deadline and tried again.
  EXPECT_GE(requests, 16u);
  server.stop();
}

// A live source of whole, valid 60 MiB segments, a new one every second.
class BigSegmentSource {
 public:
  explicit BigSegmentSource(std::shared_ptr<const std::string> segment) : segment_(std::move(segment)) {
    start_ = std::chrono::steady_clock::now();
    http_.on("GET", "/big/index.m3u8", [this](const pelorin::test::RecordedRequest&) {
      const auto n = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
      std::string body = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:{}\n", n + 1);
      for (auto i = std::max<std::int64_t>(n - 2, 0); i <= n; ++i) body += fmt::format("#EXTINF:1.0,\nseg{}.ts\n", i);
      return Reply::text(200, body, "application/vnd.apple.mpegurl");
    });
    http_.on("GET", "/big/seg*", [this](const pelorin::test::RecordedRequest&) {
      ++served_;
      return Reply::text(200, *segment_, "video/mp2t");
    });
  }
  std::string channel_url() const { return pelorin::test::with_scheme(http_.url("/big/index.m3u8"), "hls"); }
  std::size_t served() const { return served_.load(); }

 private:
  std::shared_ptr<const std::string> segment_;
  std::chrono::steady_clock::time_point start_;
  pelorin::test::FakeHttpServer http_;
  std::atomic<std::size_t> served_{0};
};

TEST(SourceCrowdE2e, ChannelsOfSixtyMebibyteSegmentsStayWithinTheirBounds) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  // One second of real video, padded to 60 MiB by a constant mux rate.
  const auto file = pelorin::test::make_media(
      {.duration_seconds = 1.0, .extra_args = {"-muxrate", std::to_string(60ull * 8 << 20)}});
  auto segment = std::make_shared<const std::string>(pelorin::test::read_file(file));
  ASSERT_GE(segment->size(), 56u << 20) << "the padded segment came out at " << segment->size() << " bytes";
  ASSERT_LE(segment->size(), 64u << 20);
  BigSegmentSource a(segment), b(segment);

  auto server = make_server();
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({pelorin::test::channel_definition("big0", {a.channel_url()}),
                                               pelorin::test::channel_definition("big1", {b.channel_url()})}));
  server.start();
  const pid_t pid = server.process().pid();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  const std::uint64_t baseline = resident_bytes(pid);
  ASSERT_GT(baseline, 0u);

  // Each channel: a raw cache of at most 64 MiB (two share 128 MiB), a processed one of at most
  // 128 MiB and a segment in flight, about 250 MiB (unbounded, 30 segments of 60 MiB each).
  constexpr std::uint64_t kBound = 512ull << 20;
  std::uint64_t peak = baseline;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(server.running()) << "the server died: " << server.output();
    const auto now_resident = resident_bytes(pid);
    peak = std::max(peak, now_resident);
    ASSERT_LE(now_resident, baseline + kBound) << "resident memory grew by " << ((now_resident - baseline) >> 20) << " MiB";
    std::this_thread::sleep_for(100ms);
  }
  const auto listed = last_segment(pelorin::test::http_get(server.stream_url("/big0/index.m3u8")).body);
  std::cout << "Segments served: " << a.served() << " + " << b.served() << "; resident memory " << (baseline >> 20)
            << " MiB before, at most " << (peak >> 20) << " MiB; last listed: " << listed << "\n";
  EXPECT_GE(a.served() + b.served(), 20u) << "the sources were not read";
  EXPECT_FALSE(listed.empty()) << "the big segments never reached the live playlist";
  server.stop();
}

}  // namespace
}  // namespace pelorin::channel::test::crowd
