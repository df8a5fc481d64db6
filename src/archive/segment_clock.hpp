#pragma once
// When a segment happened, on the server's clock. One rule, asked by the pipeline
// (which names, caches and announces the segment) and by the recorder (which
// files it), so a name, an archive entry and a DASH time never disagree.
//
// The clock decides: a segment that is whole when it reaches the server began at
// the latest its duration before. A source's own dates only space segments that
// arrive together (a backlog fetched at once): a segment starts where the source's
// dates put it after the previous one, but never later than the clock allows and
// never more than kSourceDateTolerance before the previous segment's end. A source
// whose dates step (back or forward) by more than that is followed by the
// clock, and the step is reported so the archive can mark it. Starts never go
// back, whatever the source or the system clock does.
#include <chrono>
#include <optional>

namespace pelorin::archive {

using SegmentInstant = std::chrono::system_clock::time_point;

// Source dates may wander this far from the media durations without being a jump.
inline constexpr std::chrono::milliseconds kSourceDateTolerance{1000};
// A backlog spaced by the source's dates may lag the clock this much at most;
// beyond it the clock is followed.
inline constexpr std::chrono::seconds kMaxBacklog{60};

struct SegmentPlacement {
  SegmentInstant start;
  // The source's dates stepped by more than the tolerance: the segment was placed
  // by the clock and the media before it is not continuous with it by date.
  bool jump = false;
  std::chrono::milliseconds step{0};  // the source's step beyond the media, when a jump
};

// The placement state of one run of a channel (or of a recorder given no times).
class SegmentClock {
 public:
  // The start of a segment of `duration` that reached the server at `now`,
  // dated `pdt` by its source (none: undated).
  SegmentPlacement place(SegmentInstant now, std::optional<SegmentInstant> pdt, std::chrono::milliseconds duration);

  std::optional<SegmentInstant> last_end() const { return last_end_; }

 private:
  std::optional<SegmentInstant> last_start_;
  std::optional<SegmentInstant> last_end_;
  std::optional<SegmentInstant> last_pdt_;
  std::chrono::milliseconds last_duration_{0};
};

// Whole Unix seconds of an instant (rounded down): the second a segment is named
// and recorded under.
std::int64_t segment_second(SegmentInstant t);

}  // namespace pelorin::archive
