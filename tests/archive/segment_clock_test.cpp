// The one rule that places a segment on the server's clock, case by case: what the
// source's dates may do (space a backlog, wander within the tolerance) and what they
// may not (put a segment ahead of the clock, move a start back, drag it an hour away).
#include <gtest/gtest.h>

#include "archive/segment_clock.hpp"

namespace pelorin::archive {
namespace {

using std::chrono::milliseconds;

// One call of place() and its expected answer; now_ms and start_ms count from t0. {4030, 2000,
// 2000, 2000} reads: at 4.03 s on the server's clock, a segment dated 2.0 s and lasting 2 s must
// start at 2.0 s.
struct Step {
  int now_ms;
  std::optional<int> pdt_ms;  // relative to an arbitrary source epoch
  int duration_ms;
  int start_ms;  // expected
  bool jump = false;
  bool unusable = false;  // the dates are reported unusable at this step
  // This moves the start further back: at 10,000 with a duration of 2000 and 6000 of media listed
  // after it, the segment starts at 10,000 - 2000 - 6000 = 2000.
  int backlog_ms = 0;     // media listed after the segment when it was fetched
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  // When set, it is handed to the clock before the first step. With 2500, a 2 s segment arriving
  // at 4000 starts at 2500 and not at 2000; with 9000, which is past the clock, it starts at 2000
  // all the same.
  std::optional<long> resume_after_ms = std::nullopt;  // the previous run's media ended there
};

TEST(SegmentClock, TheServerClockDecidesAndTheSourceOnlySpacesABacklog) {
  // A fixed instant from which the table's offsets are counted. The time of arrival is passed to
  // place() as an argument, so hour-long jumps need no waiting.
  const SegmentInstant t0 = SegmentInstant(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1});
  const int hour = 3'600'000;
  // The table's numbers follow from two limits, the clock (arrival less duration) and the spacing
  // of the dates. In the wandering case the second date would give 2600, but the clock allows 4030
  // - 2000 = 2030; the third date is 1500 after the second, so its start is 2030 + 1500 = 3530.
  const std::vector<Case> cases = {
      {"live source: each at the end of the one before, a whole segment before the clock",
       {{2000, 0, 2000, 0}, {4040, 2000, 2000, 2000}, {6010, 4000, 2000, 4000}, {8100, 6000, 2000, 6000}}},
      {"a source clock an hour behind is placed by the server's",
       {{2000, -hour, 2000, 0}, {4030, -hour + 2000, 2000, 2000}, {6030, -hour + 4000, 2000, 4000}}},
      {"a source clock an hour ahead too", {{2000, hour, 2000, 0}, {4030, hour + 2000, 2000, 2000}}},
      {"unequal segments keep their media's spacing",
       {{1500, 0, 1500, 0}, {4530, 1500, 3000, 1500}, {5320, 4500, 800, 4500}, {9330, 5300, 4000, 5300}}},
      {"dates stepping an hour back: the clock, once marked",
       {{2000, 0, 2000, 0}, {4030, 2000, 2000, 2000}, {6050, 4000 - hour, 2000, 4050, true},
        {8050, 6000 - hour, 2000, 6050}}},
      {"dates jumping forward: the clock, marked",
       {{2000, 0, 2000, 0}, {4030, 2000 + 600'000, 2000, 2030, true}, {6030, 4000 + 600'000, 2000, 4030}}},
      {"a lost segment: its time passes on the clock, marked",
       {{2000, 0, 2000, 0}, {4030, 2000, 2000, 2000}, {8020, 6000, 2000, 6020, true}}},
      {"dates wandering within the tolerance follow the source, as the clock allows",
       {{2000, 0, 2000, 0}, {4030, 2600, 2000, 2030}, {6030, 4100, 2000, 3530}}},
      {"a backlog spaced by its dates, never later than the clock allows",
       {{12'000, 0, 2000, 10'000}, {12'050, 2000, 2000, 10'050}, {12'100, 4000, 2000, 10'100},
        {14'000, 6000, 2000, 12'000}}},
      {"a backlog arriving late keeps its dates' spacing, within bounds",
       {{2000, 0, 2000, 0}, {22'000, 2000, 2000, 2000}, {22'010, 4000, 2000, 4000}}},
      {"a backlog lagging more than the bound follows the clock",
       {{2000, 0, 2000, 0}, {72'000, 2000, 2000, 70'000}, {72'010, 4000, 2000, 70'010}}},
      {"undated: the clock, smoothed within the tolerance",
       {{2000, std::nullopt, 2000, 0}, {4300, std::nullopt, 2000, 2000}, {5900, std::nullopt, 2000, 3900},
        {11'000, std::nullopt, 2000, 8000}}},
      {"the system clock set back never moves a start back",
       {{7000, 0, 2000, 5000}, {3000, 2000, 2000, 5000}, {9000, 4000, 2000, 7000}}},
      {"frozen dates: reported once, then the clock, unmarked, until they step again",
       {{2000, 0, 2000, 0}, {4030, 0, 2000, 2000, false, true}, {6030, 0, 2000, 4000}, {8100, 0, 2000, 6000},
        {10'100, 2000, 2000, 8000}, {12'120, 4000, 2000, 10'000}}},
      {"dates that barely move count as frozen",
       {{2000, 0, 2000, 0}, {4030, 300, 2000, 2000, false, true}, {6030, 600, 2000, 4000}}},
      {"dates wrong twice in a row: the jump is the one report, then the clock quietly",
       {{2000, 0, 2000, 0}, {4030, 600'000, 2000, 2030, true}, {6030, -600'000, 2000, 4030},
        {8030, 1'200'000, 2000, 6030}, {10'030, 1'202'000, 2000, 8030}}},
      {"a backlog fetched at once is placed back by the media after it, dated",
       {{10'000, 0, 2000, 2000, false, false, 6000}, {10'100, 2000, 2000, 4000, false, false, 4000},
        {10'200, 4000, 2000, 6000, false, false, 2000}, {10'300, 6000, 2000, 8000}}},
      {"the same undated",
       {{10'000, std::nullopt, 2000, 2000, false, false, 6000}, {10'100, std::nullopt, 2000, 4000, false, false, 4000},
        {10'200, std::nullopt, 2000, 6000, false, false, 2000}, {10'300, std::nullopt, 2000, 8000}}},
      {"after a previous run: where its media ended, though this run reaches the server sooner; then the clock",
       {{4000, 0, 2000, 2500}, {6000, 2000, 2000, 4000}}, 2500},
      {"after a previous run that ended earlier: the clock", {{4000, 0, 2000, 2000}}, 1000},
      {"after a previous run whose end is still ahead of the clock (the clock set back): the clock",
       {{4000, 0, 2000, 2000}}, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock for each case, because a placement depends on the steps before it; sharing one
    // would let a case's last start leak into the next.
    SegmentClock clock;
    if (c.resume_after_ms) clock.resume_after(t0 + milliseconds(*c.resume_after_ms));
    std::optional<SegmentInstant> last;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // An undated step passes an empty optional; a zero offset would be a real date, equal to t0.
      std::optional<SegmentInstant> pdt;
      if (s.pdt_ms) pdt = t0 + milliseconds(*s.pdt_ms);
      // The call moves the clock's state on, so it is made once per step, in order, and its one
      // result serves the checks below.
      const auto placed =
          clock.place(t0 + milliseconds(s.now_ms), pdt, milliseconds(s.duration_ms), milliseconds(s.backlog_ms));
      EXPECT_EQ(placed.start, t0 + milliseconds(s.start_ms)) << "step " << i;
      EXPECT_EQ(placed.jump, s.jump) << "step " << i;
      EXPECT_EQ(placed.dates_unusable, s.unusable) << "step " << i;
      if (last) {
        // Equal starts are allowed: when the system clock is set back, the second segment repeats
        // the start 5000. What must not happen is a step backwards.
        EXPECT_GE(placed.start, *last) << "step " << i;
      }
      last = placed.start;
    }
  }
}

TEST(SegmentClock, SecondsAreRoundedDown) {
  // A whole second, probed 999 ms after and 1 ms before. Rounding to the nearest second would fail
  // both checks, giving 1'700'000'001 and 1'700'000'000.
  const auto t = SegmentInstant(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(segment_second(t + milliseconds(999)), 1'700'000'000);
  EXPECT_EQ(segment_second(t - milliseconds(1)), 1'699'999'999);
}

}  // namespace
}  // namespace pelorin::archive
