#include "ts_media.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

extern char** environ;

namespace pelorin::ingest::test {

std::vector<std::uint8_t> make_ts(const TsMediaSpec& s) {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("pelorin-ingest-{}-{}-{}-{}-{}-{}.ts", getpid(), s.seconds, s.fps, s.gop, s.audio, s.codec);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i", fmt::format("testsrc=size=320x240:rate={}", s.fps)};
  if (s.audio) {
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"}) args.emplace_back(a);
  }
  for (const auto& a : std::vector<std::string>{"-t", std::to_string(s.seconds), "-c:v", s.codec, "-g",
                                               std::to_string(s.gop), "-keyint_min", std::to_string(s.gop)})
    args.push_back(a);
  if (s.codec == "libx264") {
    for (const char* a : {"-preset", "ultrafast", "-sc_threshold", "0", "-pix_fmt", "yuv420p"}) args.emplace_back(a);
  } else if (s.codec == "libx265") {
    for (const char* a : {"-preset", "ultrafast", "-x265-params", "log-level=error:scenecut=0"}) args.emplace_back(a);
  }
  if (s.audio) {
    for (const char* a : {"-c:a", "aac", "-b:a", "64k"}) args.emplace_back(a);
  }
  for (const char* a : {"-f", "mpegts"}) args.emplace_back(a);
  args.push_back(path.string());

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

std::vector<std::size_t> keyframe_packet_offsets(const std::vector<std::uint8_t>& ts) {
  std::vector<std::size_t> out;
  for (std::size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const auto* p = ts.data() + off;
    if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    std::size_t pl = 4;
    if (p[3] & 0x20) pl = 5 + p[4];
    if (pl + 9 > 188) continue;
    const auto* e = p + pl;
    if (!(e[0] == 0 && e[1] == 0 && e[2] == 1 && (e[3] & 0xF0) == 0xE0)) continue;
    bool sps = false, pps = false;
    for (std::size_t i = pl + 9 + e[8]; i + 3 < 188; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        const auto t = p[i + 3] & 0x1F;
        sps |= t == 7;
        pps |= t == 8;
      }
    }
    if (sps && pps) out.push_back(off);
  }
  return out;
}

}  // namespace pelorin::ingest::test
