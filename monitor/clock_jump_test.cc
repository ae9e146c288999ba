/*
 * Calls ClockJumped directly with pairs of readings, first around the one-second threshold in both
 * directions, then with differences too large for 32 bits.
 */
#include "monitor/clock_jump.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockJump, ReportsMoreThanOneSecondWithItsSign) {
  const int64_t base = 1700000000;
  struct Case {
    int64_t now;
    int64_t previous;
    bool jumped;
    int32_t seconds;
  } cases[] = {
      {base, base, false, 0},          {base + 1, base, false, 1}, {base - 1, base, false, -1},
      {base + 2, base, true, 2},       {base - 2, base, true, -2}, {base - 3, base, true, -3},
      {base + 3600, base, true, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "now - previous = " << (c.now - c.previous));
    // No case expects 12345, so a call that leaves the output unset fails, even where no jump is
    // reported.
    int32_t seconds = 12345;
    EXPECT_EQ(ClockJumped(c.now, c.previous, &seconds), c.jumped);
    EXPECT_EQ(seconds, c.seconds);
  }
}

TEST(ClockJump, DifferencesBeyondThirtyTwoBitsAreClamped) {
  // Readings of 32-bit range already differ by up to 33 bits.
  const int64_t top = INT32_MAX;
  const int64_t bottom = INT32_MIN;
  int32_t seconds = 0;
  // The difference is 4294967295; a bare cast to int32_t would give -1, which counts as no jump.
  EXPECT_TRUE(ClockJumped(top, bottom, &seconds));
  EXPECT_EQ(seconds, INT32_MAX);
  EXPECT_TRUE(ClockJumped(bottom, top, &seconds));
  EXPECT_EQ(seconds, INT32_MIN);
}

}  // namespace
