// The clock-jump rule of the scheduler: two clock readings about 100 ms apart
// that differ by more than one second mean the wall clock was set (or the
// cycles were held up), and the plugins are told by how much.
#ifndef KORVID_MONITOR_CLOCK_JUMP_H_
#define KORVID_MONITOR_CLOCK_JUMP_H_

#include <stdint.h>

// Sets *seconds to now - previous, truncated toward zero to 32 bits (clamped
// to the int32_t range), and returns true when its magnitude exceeds 1.
bool ClockJumped(int64_t now, int64_t previous, int32_t* seconds);

#endif  // KORVID_MONITOR_CLOCK_JUMP_H_
