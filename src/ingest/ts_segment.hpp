#pragma once
// Turning a cut piece of MPEG-TS into a named, numbered segment.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/stream_log.hpp"
#include "ingest/ts_cutter.hpp"

namespace pelorin::ingest {

using SysTime = std::chrono::system_clock::time_point;

struct ParameterSets {
  bool sps = false;
  bool pps = false;
};

// H.264 SPS (type 7) and PPS (type 8) within the first 1,504 bytes (8 packets).
ParameterSets scan_parameter_sets(std::span<const std::uint8_t> data);

// Below 0.1 s -> 1.0 s, above 10.0 s -> 10.0 s, each with a WARN line.
double clamp_segment_duration(double seconds, std::string_view stream);

// Seconds to whole milliseconds, limited to the unsigned 32-bit range.
std::uint32_t seconds_to_ms(double seconds);

// "news/2024/01/31/23/59/58-06000.ts"
std::string mpegts_segment_name(std::string_view stream, SysTime pdt, std::uint32_t duration_ms);

struct TsSegmentRecord {
  std::string name;
  std::vector<std::uint8_t> data;
  std::int64_t order = 0;
  std::uint32_t duration_ms = 0;
  bool has_iframe = true;
  SysTime pdt;
};

// The per-attempt numbering of created segments, for the log lines. The `order` itself
// comes from the channel's counter so it keeps rising across reconnections.
class TsSegmentMaker {
 public:
  TsSegmentMaker(std::string stream, StreamLog log) : stream_(std::move(stream)), log_(std::move(log)) {}

  TsSegmentRecord make(CutSegment cut, std::int64_t order, SysTime now);

  std::uint64_t segments_created() const { return segments_created_; }

 private:
  std::string stream_;
  StreamLog log_;
  std::uint64_t segments_created_ = 0;
  std::uint64_t segment_counter_ = 0;
};

}  // namespace pelorin::ingest
