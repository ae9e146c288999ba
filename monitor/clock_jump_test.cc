#include "monitor/clock_jump.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockJump, ReportsMoreThanOneSecondWithItsSign) {
  const time_t base = 1700000000;
  struct Case {
    time_t now;
    time_t previous;
    bool jumped;
    int32_t seconds;
  } cases[] = {
      {base, base, false, 0},          {base + 1, base, false, 1}, {base - 1, base, false, -1},
      {base + 2, base, true, 2},       {base - 2, base, true, -2}, {base - 3, base, true, -3},
      {base + 3600, base, true, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "now - previous = " << (c.now - c.previous));
    int32_t seconds = 12345;
    EXPECT_EQ(ClockJumped(c.now, c.previous, &seconds), c.jumped);
    EXPECT_EQ(seconds, c.seconds);
  }
}

TEST(ClockJump, DifferencesBeyondThirtyTwoBitsAreClamped) {
  // Even with a 32-bit time_t the difference of two readings needs 33 bits.
  const time_t top = INT32_MAX;
  const time_t bottom = INT32_MIN;
  int32_t seconds = 0;
  EXPECT_TRUE(ClockJumped(top, bottom, &seconds));
  EXPECT_EQ(seconds, INT32_MAX);
  EXPECT_TRUE(ClockJumped(bottom, top, &seconds));
  EXPECT_EQ(seconds, INT32_MIN);
}

}  // namespace
