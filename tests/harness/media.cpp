/*
 * Builds ffmpeg command lines for synthetic media, runs them, and inspects media with ffprobe.
 * lavfi_encode_args is the common base: make_media adds a duration and container to it for files,
 * and callers that want live output add their own muxer options. Files are cached under a hash of
 * their arguments, so equal specs share one file and a changed spec gets a new one.
 */
#include "harness/media.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <stdexcept>

#include "harness/child_process.hpp"
#include "harness/paths.hpp"

namespace pelorin::test {

std::vector<std::string> lavfi_encode_args(const MediaSpec& spec, bool realtime) {
  std::string graph;
  int out = 0;
  if (spec.video) {
    graph += fmt::format("testsrc=size={}:rate={}[out{}]", spec.video_size, spec.frame_rate, out++);
  }
  for (std::size_t i = 0; i < spec.audio_languages.size(); ++i) {
    if (!graph.empty()) graph += ';';
    // The lavfi input turns each pad out0, out1 and so on into a stream, so the numbering runs on
    // from the video without gaps. The tones are 440, 660, 880 Hz and so on, which lets a test
    // tell tracks apart.
    graph += fmt::format("sine=frequency={}:sample_rate={}[out{}]", 440 + 220 * i, spec.audio_sample_rate, out++);
  }
  if (graph.empty()) throw std::invalid_argument("MediaSpec without video and audio");
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  if (realtime) a.push_back("-re");
  // Without "-map 0" ffmpeg would pick just one audio stream.
  a.insert(a.end(), {"-f", "lavfi", "-i", graph, "-map", "0"});
  if (spec.video) {
    a.insert(a.end(), {"-c:v", spec.video_codec});
    if (spec.video_codec == "libx264") {
      // Scene cut detection is off so that no extra key frames appear; with -g and -keyint_min
      // equal below, they come at a fixed distance.
      a.insert(a.end(), {"-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-sc_threshold", "0"});
    }
    a.insert(a.end(), {"-g", std::to_string(spec.gop_frames), "-keyint_min", std::to_string(spec.gop_frames),
                       "-b:v", "300k"});
  }
  if (!spec.audio_languages.empty()) {
    a.insert(a.end(), {"-c:a", spec.audio_codec, "-b:a", "64k", "-ac", "2"});
    for (std::size_t i = 0; i < spec.audio_languages.size(); ++i) {
      // The index still counts untagged tracks: {"eng", "", "fra"} tags audio streams 0 and 2.
      if (spec.audio_languages[i].empty()) continue;
      a.push_back(fmt::format("-metadata:s:a:{}", i));
      a.push_back("language=" + spec.audio_languages[i]);
    }
  }
  return a;
}

namespace {

// The value ends up in file names shared between processes, so it has to be the same in every run,
// which std::hash does not promise. The multiplication wraps at 64 bits.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::filesystem::path make_media(const MediaSpec& spec) {
  auto args = lavfi_encode_args(spec, false);
  args.insert(args.end(), {"-t", fmt::format("{}", spec.duration_seconds)});
  args.insert(args.end(), spec.extra_args.begin(), spec.extra_args.end());
  args.insert(args.end(), {"-f", spec.format});
  std::string key;
  // The separator keeps argument boundaries in the key, so "ab", "c" and "a", "bc" differ.
  for (const auto& a : args) key += a + '\x1f';
  const std::filesystem::path dir = media_cache_dir();
  std::filesystem::create_directories(dir);
  const auto target = dir / fmt::format("{:016x}{}", fnv1a(key), spec.extension);
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) return target;

  static std::atomic<int> counter{0};
  // The process id and counter keep concurrent encoders, in other processes or threads, off each
  // other's file. It lies in the same folder as the target because a rename is atomic only within
  // one file system.
  auto tmp = dir / fmt::format(".{:016x}.{}.{}{}", fnv1a(key), ::getpid(), counter++, spec.extension);
  std::vector<std::string> argv = {"ffmpeg"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(tmp.string());
  auto r = run_command(argv, std::chrono::seconds(120));
  if (!r.success()) {
    // A failed run leaves nothing under the target name, so the next call tries again.
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("ffmpeg failed (" + r.status.describe() + "): " + join_argv(argv) + "\n" + r.err);
  }
  std::filesystem::rename(tmp, target);  // atomic: a racing process renames an identical file
  return target;
}

nlohmann::json ffprobe(const std::string& file_or_url, Duration timeout) {
  auto r = run_command({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file_or_url},
                       timeout);
  if (!r.success()) {
    throw std::runtime_error("ffprobe " + file_or_url + " failed (" + (r.timed_out ? "timed out" : r.status.describe()) +
                             "): " + r.err);
  }
  return nlohmann::json::parse(r.out);
}

std::vector<nlohmann::json> probe_streams(const nlohmann::json& probe, std::string_view codec_type) {
  std::vector<nlohmann::json> out;
  if (!probe.contains("streams")) return out;
  // Streams keep ffprobe's order; one without a codec_type counts as "".
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == codec_type) out.push_back(s);
  return out;
}

}  // namespace pelorin::test
