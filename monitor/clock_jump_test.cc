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
      {base, base, false, 0},
      {base + 1, base, false, 1},
      {base - 1, base, false, -1},
      {base + 2, base, true, 2},
      {base - 2, base, true, -2},
      {base - 3, base, true, -3},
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
  if (sizeof(time_t) < 8) GTEST_SKIP() << "time_t is 32 bits: no such difference";
  const time_t far = static_cast<time_t>(1) << 40;
  int32_t seconds = 0;
  EXPECT_TRUE(ClockJumped(far, 1, &seconds));
  EXPECT_EQ(seconds, INT32_MAX);
  EXPECT_TRUE(ClockJumped(1, far, &seconds));
  EXPECT_EQ(seconds, INT32_MIN);
}

}  // namespace
