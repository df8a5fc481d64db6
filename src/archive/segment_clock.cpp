#include "archive/segment_clock.hpp"

#include <algorithm>
#include <cstdint>

namespace pelorin::archive {

SegmentPlacement SegmentClock::place(SegmentInstant now, std::optional<SegmentInstant> pdt,
                                     std::chrono::milliseconds duration, std::chrono::milliseconds backlog) {
  SegmentPlacement out;
  // A segment whole at `now` began its media by then at the latest, and one with
  // more media listed after it began that much earlier.
  const SegmentInstant latest = now - std::max(backlog, std::chrono::milliseconds{0}) - duration;
  if (!last_start_) {
    // After a previous run: never before its media ended, even when this run reaches
    // the server sooner after the media than that one did (a loaded machine), or two
    // segments would share archive seconds. An end still ahead of the clock (the clock
    // set back) gives way to the clock.
    out.start = !floor_ ? latest : *floor_ <= now ? std::max(latest, *floor_) : std::max(latest, now - duration);
  } else {
    bool placed = false;
    if (pdt && last_pdt_) {
      const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(*pdt - *last_pdt_);
      const auto beyond = step - last_duration_;
      if (beyond <= kSourceDateTolerance && beyond >= -kSourceDateTolerance) {
        // Spaced by the source, within the tolerance of the media before; a backlog may
        // lag the clock, but not without bound.
        unusable_ = false;
        out.start = std::min(*last_start_ + step, latest);
        if (latest - out.start > kMaxBacklog) out.start = latest;
        placed = true;
      } else if (!unusable_) {
        // Dates that barely move while the media runs, or a second wrong step in a row,
        // say nothing about the media: the clock is followed, reported once, unmarked.
        const bool frozen = (step < std::chrono::milliseconds{0} ? -step : step) * 2 < last_duration_;
        if (frozen || last_jump_) {
          unusable_ = true;
          out.dates_unusable = !last_jump_;  // a jump just before was reported already
        } else {
          out.jump = true;
          out.step = beyond;
          out.start = latest;
          placed = true;
        }
      }
    }
    if (!placed) {
      // Undated, or dated unusably: the media before it, kept within the tolerance of the clock.
      out.start = std::clamp(*last_end_, latest - kSourceDateTolerance, latest);
    }
    out.start = std::max(out.start, *last_start_);  // a system clock set back never moves a start back
  }
  last_start_ = out.start;
  last_end_ = out.start + duration;
  last_pdt_ = pdt;
  last_duration_ = duration;
  last_jump_ = out.jump;
  return out;
}

std::int64_t segment_second(SegmentInstant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace pelorin::archive
