/*
 * Starts the outside programs behind the live-source tests and waits until their output can be
 * used. A test makes a TempDir, lets ffmpeg write a playlist or manifest into it, serves it with
 * StaticServer and uses wait_for_file() before fetching. Each program belongs to one ChildProcess,
 * whose destructor kills it. Declare the TempDir before the processes, so that they are gone when
 * the directory is removed.
 */
#include "live_source.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace pelorin::ingest::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  // The pointers lead into argv's strings, which therefore must stay unchanged until the spawn
  // returns. The closing null ends the list, as exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // On failure pid_ stays -1, so running() is false and kill() does nothing.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child already owned is ended first, or its pid would be lost. Clearing o.pid_ leaves one
    // owner, so the process is not killed twice.
    kill();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::kill() {
  // The guard matters beyond skipping work: kill() with pid -1 would signal every process the user
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waiting reaps the child, so no zombie stays and the pid is not reused before pid_ is cleared.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free one, and getsockname reports which. The socket is closed
  // again so that the server can bind the number.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Closed before the result is looked at, so failed tries do not pile up descriptors.
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool wait_for_file(const std::filesystem::path& path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // For a missing file file_size returns the largest value, which is above 0, so ec has to be
    // checked as well.
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TempDir::TempDir() {
  std::random_device rd;
  // The pid and a random number keep test programs that run side by side apart.
  path_ = std::filesystem::temp_directory_path() / fmt::format("pelorin-ingest-{}-{:08x}", getpid(), rd());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code form does not throw on a file system error, which a destructor must not let
  // out.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

StaticServer::StaticServer(const std::filesystem::path& root) : port_(free_port()) {
  proc_ = ChildProcess({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.string(),
                        std::to_string(port_)});
  // Returns once the server accepts connections, or after 10 seconds, so that a first request does
  // not meet a closed port.
  wait_for_port(port_, 10000);
}

std::string StaticServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}/{}", port_, path);
}

namespace {
// -re feeds the input at real speed, as a live source would. Equal -g and -keyint_min with scene
// cuts off put a key frame at every gop_frames: 25 at 25 frames a second is one per second.
std::vector<std::string> live_input(int gop_frames) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
          "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", std::to_string(gop_frames),
          "-keyint_min", std::to_string(gop_frames), "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k"};
}
}  // namespace

// Segments are cut at key frames, so gop_frames = 50 gives 2-second segments although 1 second is
// asked for. The playlist lists 6 at a time and older files are deleted.
ChildProcess start_live_hls(const std::filesystem::path& dir, int gop_frames) {
  auto args = live_input(gop_frames);
  for (const char* a : {"-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments",
                        "-hls_segment_filename"})
    args.emplace_back(a);
  args.push_back((dir / "seg%05d.ts").string());
  args.push_back((dir / "index.m3u8").string());
  return ChildProcess(std::move(args));
}

ChildProcess start_live_dash(const std::filesystem::path& dir) {
  // A key frame each second matches the 1-second segment duration below.
  auto args = live_input(25);
  for (const char* a : {"-f", "dash", "-seg_duration", "1", "-window_size", "6", "-use_template", "1",
                        "-use_timeline", "1", "-streaming", "0", "-remove_at_exit", "0"})
    args.emplace_back(a);
  args.push_back((dir / "manifest.mpd").string());
  return ChildProcess(std::move(args));
}

}  // namespace pelorin::ingest::test
