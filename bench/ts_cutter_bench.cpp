// MPEG-TS cutter throughput on one core, on an ffmpeg-made 720p stream held in memory.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "ingest/ts_cutter.hpp"

// Measures how fast TsCutter splits a transport stream held in memory when fed in chunks of
// different sizes. make_stream has ffmpeg write 30 seconds of 720p video with sound to a temporary
// file, loads it and deletes the file; stream() keeps the bytes so that this happens once per
// process. Each iteration feeds them all to a new cutter and counts the segments that come out.
// environ is declared here to hand this process's environment to ffmpeg.
extern char** environ;

namespace {

std::vector<std::uint8_t> make_stream() {
  const auto path = std::filesystem::temp_directory_path() / ("pelorin-ts-cutter-bench-" + std::to_string(getpid()) + ".ts");
  // Both generated sources are endless, so -t 30 ends them. A key frame every 50 frames at 25 fps,
  // with scene-cut ones turned off, gives a regular 2 s spacing.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                   "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "5M",
                                   "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                                   "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", path.string()};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  // Without this wait the file could be read while ffmpeg is still writing it.
  waitpid(pid, &status, 0);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

const std::vector<std::uint8_t>& stream() {
  static const std::vector<std::uint8_t> bytes = make_stream();
  return bytes;
}

void BM_TsCutter(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto& ts = stream();
  if (ts.empty()) {
    state.SkipWithError("ffmpeg could not make the test stream");
    return;
  }
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::uint64_t segments = 0;
  for (auto _ : state) {
    // New maps and a new cutter per iteration, so no state carries over; the maps are declared
    // first and outlive the cutter that is given them.
    pelorin::ingest::PidStatsMap pid_stats;
    pelorin::ingest::PtsMappings mappings;
    pelorin::ingest::TsCutter cutter("bench", pid_stats, mappings);
    std::vector<pelorin::ingest::CutSegment> out;
    for (std::size_t pos = 0; pos < ts.size(); pos += chunk) {
      // The last chunk is cut to what is left. Of the sizes used only 1316 is a multiple of 188 (7
      // packets); 65,536 leaves 112 bytes over, so packets are split between feeds.
      const auto n = std::min(chunk, ts.size() - pos);
      cutter.feed(std::span(ts).subspan(pos, n), out);
      segments += out.size();
      // Emptied after each feed, or the next one would count the same segments again.
      out.clear();
    }
    benchmark::DoNotOptimize(cutter.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ts.size()));
  state.counters["segments/iter"] = static_cast<double>(segments) / static_cast<double>(state.iterations());
}

}  // namespace

// Chunk sizes as the HTTP client hands them over: small reads up to large bursts.
BENCHMARK(BM_TsCutter)->Arg(1316)->Arg(16384)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
