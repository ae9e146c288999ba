#include "monitor/clock_jump.h"

bool ClockJumped(int64_t now, int64_t previous, int32_t* seconds) {
  // Whole seconds on both sides, so the difference is exact; readings of a
  // real clock are far from the ends of the 64-bit range.
  const int64_t difference = now - previous;
  if (difference >= INT32_MAX) {
    *seconds = INT32_MAX;
  } else if (difference <= INT32_MIN) {
    *seconds = INT32_MIN;
  } else {
    *seconds = static_cast<int32_t>(difference);
  }
  return *seconds > 1 || *seconds < -1;
}
