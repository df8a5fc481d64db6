#include "archive/segment_clock.hpp"

#include <algorithm>
#include <cstdint>

namespace pelorin::archive {

SegmentPlacement SegmentClock::place(SegmentInstant now, std::optional<SegmentInstant> pdt,
                                     std::chrono::milliseconds duration) {
  SegmentPlacement out;
  // A segment whole at `now` began its media by then at the latest.
  const SegmentInstant latest = now - duration;
  if (!last_start_) {
    out.start = latest;
  } else {
    if (pdt && last_pdt_) {
      const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(*pdt - *last_pdt_);
      const auto beyond = step - last_duration_;
      if (beyond > kSourceDateTolerance || beyond < -kSourceDateTolerance) {
        out.jump = true;
        out.step = beyond;
        out.start = latest;
      } else {
        // Spaced by the source, within the tolerance of the media before; a backlog may
        // lag the clock, but not without bound.
        out.start = std::min(*last_start_ + step, latest);
        if (latest - out.start > kMaxBacklog) out.start = latest;
      }
    } else {
      // Undated: the media before it, kept within the tolerance of the clock.
      out.start = std::clamp(*last_end_, latest - kSourceDateTolerance, latest);
    }
    out.start = std::max(out.start, *last_start_);  // a system clock set back never moves a start back
  }
  last_start_ = out.start;
  last_end_ = out.start + duration;
  last_pdt_ = pdt;
  last_duration_ = duration;
  return out;
}

std::int64_t segment_second(SegmentInstant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace pelorin::archive
