// Milliseconds (and nanoseconds) on CLOCK_MONOTONIC: for intervals and deadlines that setting
// the system time must neither lengthen nor shorten.
#ifndef KORVID_EVENTS_MONOTONIC_CLOCK_H_
#define KORVID_EVENTS_MONOTONIC_CLOCK_H_

#include <stdint.h>
#include <time.h>

inline int64_t MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

#endif  // KORVID_EVENTS_MONOTONIC_CLOCK_H_
