#pragma once
// ffmpeg-made MPEG-TS for the cutter tests.
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::ingest::test {

struct TsMediaSpec {
  int seconds = 20;
  int fps = 25;
  int gop = 100;  // frames between key frames
  bool audio = true;
  std::string codec = "libx264";
};

// Runs ffmpeg (fixed argv, no shell) and returns the file's bytes; empty on failure.
std::vector<std::uint8_t> make_ts(const TsMediaSpec& spec);

// Starts of 188-byte packets whose payload opens a video PES carrying SPS and PPS.
std::vector<std::size_t> keyframe_packet_offsets(const std::vector<std::uint8_t>& ts);

}  // namespace pelorin::ingest::test
