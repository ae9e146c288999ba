/*
 * Checks the cap arithmetic on fixed limits, then on those of the machine running the test.
 */
#include "events/call_thread_limits.h"

#include <gtest/gtest.h>

namespace {

TEST(CallThreadLimits, TheBuildCapIsLoweredToWhatTheMachineCanSpare) {
  struct Case {
    const char* name;
    ThreadLimits limits;
    uint32_t cap;
  } cases[] = {
      {"nothing known", {0, 0, 0}, 2048},
      {"the usual PID limit", {32768, 192687, 96343}, 2048},
      {"a large PID limit", {4194304, 192687, 0}, 2048},
      {"few PIDs", {8192, 192687, 0}, 512},
      {"few threads", {32768, 4000, 0}, 250},
      {"few processes for the user", {32768, 192687, 1000}, 500},
      {"the tightest of the three wins", {16000, 9600, 1800}, 600},
      {"never below the floor", {100, 100, 10}, kCallThreadMinCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A literal 2048 keeps the table valid in 32-bit builds, whose own cap is 1024. For the
    // tightest of three, 16000 / 16 = 1000, 9600 / 16 = 600 and 1800 / 2 = 900, so 600 is
    // expected.
    EXPECT_EQ(CallThreadCap(2048, c.limits), c.cap);
  }
}

TEST(CallThreadLimits, ThisMachineLeavesTheCapWithinTheBuildsBounds) {
  const uint32_t cap = CallThreadCap(kCallThreadBuildCap, ReadThreadLimits());
  EXPECT_GE(cap, kCallThreadMinCap);
  EXPECT_LE(cap, kCallThreadBuildCap);
  EXPECT_GT(ReadThreadLimits().pidMax, 0u);  // /proc is there on every machine it runs on
}

}  // namespace
