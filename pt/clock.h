// The monotonic clock in milliseconds and microseconds: for intervals and
// deadlines that a change of the system time must neither lengthen nor
// shorten.
#ifndef KORVID_PT_CLOCK_H_
#define KORVID_PT_CLOCK_H_

#include <stdint.h>
#include <time.h>

namespace pt {

inline int64_t MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline int64_t MonotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace pt

#endif  // KORVID_PT_CLOCK_H_
