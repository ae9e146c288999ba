#include "monitor/clock_jump.h"

bool ClockJumped(time_t now, time_t previous, int32_t* seconds) {
  const double difference = difftime(now, previous);
  // Converting an out-of-range double is undefined, so clamp before the cast
  // (the cast itself truncates toward zero).
  if (difference >= 2147483647.0) {
    *seconds = INT32_MAX;
  } else if (difference <= -2147483648.0) {
    *seconds = INT32_MIN;
  } else {
    *seconds = static_cast<int32_t>(difference);
  }
  return *seconds > 1 || *seconds < -1;
}
