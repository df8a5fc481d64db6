#pragma once
// Real sources on loopback for the fetcher tests: ffmpeg writing live HLS/DASH into a
// directory served by a small static HTTP server.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::ingest::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::vector<std::string> argv);
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();
  void kill();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms);
// Waits until the file exists and is not empty.
bool wait_for_file(const std::filesystem::path& path, int timeout_ms);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// python3's static file server on 127.0.0.1.
class StaticServer {
 public:
  explicit StaticServer(const std::filesystem::path& root);
  int port() const { return port_; }
  std::string url(std::string_view path) const;

 private:
  int port_ = 0;
  ChildProcess proc_;
};

// ffmpeg writing a live HLS playlist (index.m3u8, 1 s segments) into dir/sub.
ChildProcess start_live_hls(const std::filesystem::path& dir, int gop_frames = 25);
// ffmpeg's dash muxer writing manifest.mpd into dir.
ChildProcess start_live_dash(const std::filesystem::path& dir);

}  // namespace pelorin::ingest::test
