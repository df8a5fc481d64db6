#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "harness/child_process.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/media.hpp"

namespace pelorin::test {

// Live upstreams made by ffmpeg in real time (-re) and served over HTTP on loopback.
struct LiveOptions {
  MediaSpec media;  // picture, tones and codecs; duration is ignored
  double segment_seconds = 1.0;
  int list_size = 6;               // segments kept in the playlist / manifest window
  bool program_date_time = false;  // HLS: #EXT-X-PROGRAM-DATE-TIME tags
};

// "http://h:p/x" with the scheme replaced, e.g. with_scheme(url, "hls") -> "hls://h:p/x".
std::string with_scheme(std::string_view http_url, std::string_view scheme);

// Live HLS: ffmpeg's hls muxer writes a sliding playlist and TS segments into a
// temporary folder that a FakeHttpServer serves under /live/.
class LiveHlsSource {
 public:
  explicit LiveHlsSource(LiveOptions options = {});
  ~LiveHlsSource();

  std::string url() const;  // http://127.0.0.1:port/live/index.m3u8
  std::string channel_url() const { return with_scheme(url(), "hls"); }
  // Waits until the playlist lists at least `segments` segments.
  bool wait_ready(std::size_t segments = 2, Duration timeout = std::chrono::seconds(30)) const;
  std::string playlist() const;
  std::size_t segment_count() const;  // segments listed in the playlist now

  // Freezes the encoder (SIGSTOP): the playlist stops changing, as a stalled upstream.
  void pause();
  void resume();
  // Ends the encoder: gracefully it closes the playlist with #EXT-X-ENDLIST; killed,
  // the playlist stays frozen as it was.
  void stop(bool graceful = false);

  const std::filesystem::path& dir() const { return dir_.path(); }
  FakeHttpServer& http() { return http_; }
  std::string ffmpeg_log() const;

 private:
  TempDir dir_;
  FakeHttpServer http_;
  std::unique_ptr<ChildProcess> ffmpeg_;
};

// A continuous MPEG-TS body over HTTP: ffmpeg writes TS to a pipe and every
// client of /live/stream.ts gets the live bytes from the moment it connects,
// starting on a packet boundary. The body never ends while ffmpeg runs.
class LiveTsSource {
 public:
  explicit LiveTsSource(LiveOptions options = {}, bool chunked = false);
  ~LiveTsSource();

  std::string url() const;  // http://127.0.0.1:port/live/stream.ts
  std::string channel_url() const { return with_scheme(url(), "tshttp"); }
  bool wait_ready(std::uint64_t bytes = 188 * 64, Duration timeout = std::chrono::seconds(20)) const;
  void pause();  // no more bytes, connections stay open: a stall
  void resume();
  void stop();   // ffmpeg ends and every client's body ends

  FakeHttpServer& http() { return http_; }
  ByteFeed& feed() { return *feed_; }
  std::string ffmpeg_log() const;

 private:
  std::shared_ptr<ByteFeed> feed_;
  std::string pending_;  // bytes short of a whole packet
  FakeHttpServer http_;
  std::unique_ptr<ChildProcess> ffmpeg_;
};

// Live DASH: ffmpeg's dash muxer writes a dynamic manifest with a segment
// timeline and fMP4 segments, served under /live/.
class LiveDashSource {
 public:
  explicit LiveDashSource(LiveOptions options = {});
  ~LiveDashSource();

  std::string url() const;  // http://127.0.0.1:port/live/manifest.mpd
  std::string channel_url() const { return with_scheme(url(), "dash"); }
  // Waits until the manifest exists and `segments` media segments were written.
  bool wait_ready(std::size_t segments = 2, Duration timeout = std::chrono::seconds(30)) const;
  std::string manifest() const;
  void pause();
  void resume();
  void stop();

  const std::filesystem::path& dir() const { return dir_.path(); }
  FakeHttpServer& http() { return http_; }
  std::string ffmpeg_log() const;

 private:
  TempDir dir_;
  FakeHttpServer http_;
  std::unique_ptr<ChildProcess> ffmpeg_;
};

// An upstream that answers every path in one faulty way.
class FaultyUpstream {
 public:
  enum class Kind {
    html_instead_of_media,  // 200 with an HTML page
    empty_playlist,         // 200 with a playlist that lists no segment
    http_error,             // the given status with a short text
    stall_before_status,    // accepts, reads the request, never answers
    stall_after_headers,    // sends 200 and headers, never the body
    truncated_body,         // announces a length, sends half of it, closes
    close_immediately,      // closes the connection without a reply
  };
  explicit FaultyUpstream(Kind kind, int status = 500);

  std::string url(std::string_view path = "/live/index.m3u8") const { return http_.url(path); }
  std::string channel_url(std::string_view scheme = "hls", std::string_view path = "/live/index.m3u8") const {
    return with_scheme(url(path), scheme);
  }
  FakeHttpServer& http() { return http_; }

 private:
  FakeHttpServer http_;
};

}  // namespace pelorin::test
