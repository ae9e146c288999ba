// The clock both video plugins stamp and pace with: CLOCK_MONOTONIC, in
// nanoseconds, so that a stamp taken in one plugin means the same in the
// other and a change of the wall clock moves nothing.
#ifndef KORVID_EXAMPLES_VIDEO_CLOCK_H_
#define KORVID_EXAMPLES_VIDEO_CLOCK_H_

#include <stdint.h>
#include <time.h>

namespace video {

inline int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_CLOCK_H_
