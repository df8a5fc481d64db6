/*
 * Turns a cut piece of stream into a record ready for storage, with a clamped duration, a name
 * built from time and duration, and the order number given by the caller. TsSegmentMaker::make()
 * runs the steps, and the helpers above it keep no state. Its counters serve only the log lines
 * and segments_created().
 */
#include "ingest/ts_segment.hpp"

#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace pelorin::ingest {

ParameterSets scan_parameter_sets(std::span<const std::uint8_t> data) {
  ParameterSets found;
  const std::size_t limit = std::min<std::size_t>(data.size(), 1504);
  if (data.size() < 6) return found;
  // Six bytes must remain at p, so the header at p + 3 or p + 4 is in range. A four-byte start
  // code matches at two positions, which both lead to the same header.
  for (std::size_t p = 0; p + 6 <= limit; ++p) {
    std::size_t header = 0;
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) header = p + 3;
    else if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) header = p + 4;
    else continue;
    if (header >= limit) continue;
    const auto type = data[header] & 0x1F;
    if (type == 7) found.sps = true;
    else if (type == 8) found.pps = true;
  }
  return found;
}

double clamp_segment_duration(double seconds, std::string_view stream) {
  if (seconds < 0.1) {
    spdlog::warn("Segment duration too short ({:.3f}s) for {}, setting to 1s", seconds, stream);
    return 1.0;
  }
  if (seconds > 10.0) {
    spdlog::warn("Segment duration too long ({:.3f}s) for {}, limiting to 10s", seconds, stream);
    return 10.0;
  }
  return seconds;
}

std::uint32_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negation so that NaN gives 0 as well; converting it to an integer would be
  // undefined. Fractions are cut off: 5.0259 gives 5025.
  if (!(ms > 0.0)) return 0;
  if (ms >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(ms);
}

std::string mpegts_segment_name(std::string_view stream, SysTime pdt, std::uint32_t duration_ms) {
  // Without the rounding down, %S would print fractions of a second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(pdt);
  return fmt::format("{}/{:%Y/%m/%d/%H/%M/%S}-{:05}.ts", stream, secs, duration_ms);
}

TsSegmentRecord TsSegmentMaker::make(CutSegment cut, std::int64_t order, SysTime now) {
  const auto sets = scan_parameter_sets(cut.data);
  // Missing parameter sets are only logged; the segment is still made.
  if (!sets.sps || !sets.pps)
    spdlog::warn("Segment missing SPS/PPS for {} (SPS: {}, PPS: {})", stream_, sets.sps, sets.pps);
  const double duration = clamp_segment_duration(cut.duration, stream_);
  ++segment_counter_;

  TsSegmentRecord rec;
  rec.pdt = now;
  rec.duration_ms = seconds_to_ms(duration);
  rec.name = mpegts_segment_name(stream_, now, rec.duration_ms);
  rec.order = order;
  rec.has_iframe = true;
  rec.data = std::move(cut.data);

  spdlog::debug("Created segment #{} {} for {} size {}B, duration={:.3f}s, order={}, has_iframe={}, has_sps={}, has_pps={}",
                segment_counter_, rec.name, stream_, rec.data.size(), duration, order, true, sets.sps, sets.pps);
  ++segments_created_;
  // Reaches the channel's log for segments 1 to 5, then 10, 20 and so on.
  if (segments_created_ % 10 == 0 || segment_counter_ <= 5)
    log_.info(fmt::format("Created segment #{}: {} bytes, duration: {:.3f}s, order={}", segment_counter_,
                          rec.data.size(), duration, order));
  return rec;
}

}  // namespace pelorin::ingest
