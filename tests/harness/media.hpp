#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "harness/wait.hpp"

namespace pelorin::test {

// Synthetic media made by the ffmpeg command-line tool from lavfi test sources:
// a test picture and one sine tone per audio track.
struct MediaSpec {
  double duration_seconds = 4.0;
  bool video = true;
  std::string video_size = "320x240";
  int frame_rate = 25;
  std::string video_codec = "libx264";
  int gop_frames = 25;  // one key frame per second at 25 fps
  // One audio track per entry, tagged with that language ("" leaves the tag out).
  std::vector<std::string> audio_languages = {"eng"};
  std::string audio_codec = "aac";
  int audio_sample_rate = 48000;
  std::string format = "mpegts";
  std::string extension = ".ts";
  std::vector<std::string> extra_args;  // output options, before the output name
};

// ffmpeg arguments from the input to the codec options (no output options).
// `realtime` reads the input at its native rate (-re), for live sources.
std::vector<std::string> lavfi_encode_args(const MediaSpec& spec, bool realtime);

// A media file of that description. Made once per build tree and shared by all
// test processes (written under a temporary name and renamed into place).
std::filesystem::path make_media(const MediaSpec& spec = {});

// ffprobe's -show_streams -show_format JSON for a file or URL; throws with
// ffprobe's error text when it cannot read the media.
nlohmann::json ffprobe(const std::string& file_or_url, Duration timeout = std::chrono::seconds(30));
// The streams of one codec_type ("video", "audio") from ffprobe's JSON.
std::vector<nlohmann::json> probe_streams(const nlohmann::json& probe, std::string_view codec_type);

}  // namespace pelorin::test
