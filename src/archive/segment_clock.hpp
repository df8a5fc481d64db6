#pragma once
// When a segment happened, on the server's clock. One rule, asked by the pipeline
// (which names, caches, dates and announces the segment) and by the recorder (which
// files it), so a name, an archive entry, a live date and a DASH time never disagree.
//
// The clock decides: a segment that is whole when it reaches the server began at
// the latest its duration before, and one listed with more media after it (a
// backlog fetched at once) that much earlier again. A source's own dates only space
// segments: a segment starts where the source's dates put it after the previous
// one, but never later than the clock allows. A source whose dates step (back or
// forward) by more than the tolerance once is followed by the clock, and the step
// is reported so the archive can mark it. Dates that do not advance with the media,
// or that step wrongly twice in a row, are unusable: they are reported once and
// the clock is followed quietly, with no mark (the media itself is continuous),
// until they step normally again. Starts never go back, whatever the source or the
// system clock does.
#include <chrono>
#include <cstdint>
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
  // The source's dates were found unusable at this segment: from here the clock is
  // followed without a mark until they step normally again. Set once per such spell.
  bool dates_unusable = false;
};

// The placement state of one run of a channel (or of a recorder given no times).
class SegmentClock {
 public:
  // The start of a segment of `duration` that reached the server at `now`,
  // dated `pdt` by its source (none: undated), listed with `backlog` of media
  // after it when it was fetched.
  SegmentPlacement place(SegmentInstant now, std::optional<SegmentInstant> pdt, std::chrono::milliseconds duration,
                         std::chrono::milliseconds backlog = std::chrono::milliseconds{0});

  std::optional<SegmentInstant> last_end() const { return last_end_; }
  bool dates_unusable() const { return unusable_; }

  // A run that goes on after a previous one whose media ended at `end`: its first
  // segment starts no earlier, unless `end` is still ahead of the clock.
  void resume_after(SegmentInstant end) { floor_ = end; }

 private:
  std::optional<SegmentInstant> last_start_;
  std::optional<SegmentInstant> last_end_;
  std::optional<SegmentInstant> last_pdt_;
  std::chrono::milliseconds last_duration_{0};
  bool last_jump_ = false;
  bool unusable_ = false;
  std::optional<SegmentInstant> floor_;
};

// Whole Unix seconds of an instant (rounded down): the second a segment is named
// and recorded under.
std::int64_t segment_second(SegmentInstant t);

}  // namespace pelorin::archive
