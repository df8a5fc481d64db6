/*
 * Registers its own playlist handler on the live source's HTTP server, where one flag decides per
 * request between a 404 and the playlist file as it is on disk at that moment.
 */
#pragma once
// A live HLS upstream whose playlist the test can take away (404) and give back,
// while ffmpeg keeps writing segments behind it.
#include <atomic>
#include <string>

#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/live_sources.hpp"

namespace pelorin::channel::test {

class SwitchableHls {
 public:
  // The handler captures this, so the object must stay at one address while requests can arrive;
  // the atomic member already rules out copying and moving.
  SwitchableHls() : source_({.media = {.video_size = "320x240"}, .segment_seconds = 1.0}) {
    source_.http().on("GET", "/live/index.m3u8", [this](const pelorin::test::RecordedRequest&) {
      if (down_) return pelorin::test::Reply::text(404, "not found\n");
      return pelorin::test::Reply::text(200, pelorin::test::read_file(source_.dir() / "index.m3u8"),
                                        "application/vnd.apple.mpegurl");
    });
  }
  bool wait_ready() const { return source_.wait_ready(2); }
  void set_down(bool down) { down_ = down; }
  std::string channel_url() const { return source_.channel_url(); }
  // Counts by path suffix, so playlist requests such as /live/index.m3u8 add nothing.
  std::size_t segment_requests() {
    std::size_t n = 0;
    for (const auto& r : source_.http().requests()) n += r.path.ends_with(".ts");
    return n;
  }
  std::string log() const { return source_.ffmpeg_log(); }

 private:
  pelorin::test::LiveHlsSource source_;
  // Atomic because the test may flip it while a request handler is reading it.
  std::atomic<bool> down_{false};
};

}  // namespace pelorin::channel::test
