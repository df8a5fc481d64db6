#include "runtime/repeated_warning.hpp"

#include <gtest/gtest.h>

namespace pelorin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedWarning, OneLinePerCauseAndIntervalCarryingWhatItFolded) {
  RepeatedWarning w(10s, 2);
  const auto t0 = RepeatedWarning::Clock::time_point{} + 1h;
  EXPECT_EQ(w.note("emfile", t0), 0u);
  for (int i = 1; i <= 1000; ++i) EXPECT_EQ(w.note("emfile", t0 + i * 1ms), std::nullopt) << i;
  // Another cause is not folded into the first.
  EXPECT_EQ(w.note("denied", t0 + 2s), 0u);
  EXPECT_EQ(w.note("emfile", t0 + 10s), 1000u);
  EXPECT_EQ(w.note("emfile", t0 + 11s), std::nullopt);
  EXPECT_EQ(w.note("emfile", t0 + 20s), 1u);
  // A third cause takes the place of the stalest one; the table never grows past two.
  EXPECT_EQ(w.note("third", t0 + 21s), 0u);
  EXPECT_EQ(w.note("denied", t0 + 21s), 0u);
  EXPECT_EQ(folded_suffix(0), "");
  EXPECT_EQ(folded_suffix(3), " (3 more since the last line)");
}

}  // namespace
}  // namespace pelorin::runtime
