// MonitorFigures: what the scheduler thread learns while it cycles, kept for
// the control socket (app/control_socket.h) to read from its own thread.
//
// Written by the scheduler thread only (the throttling state also by a test
// that drives UpdateThrottling itself); read by any thread, relaxed unless
// said otherwise: each is a figure on its own and orders nothing.
#ifndef KORVID_MONITOR_MONITOR_FIGURES_H_
#define KORVID_MONITOR_MONITOR_FIGURES_H_

#include <stdint.h>

#include <atomic>

struct MonitorFigures {
  // Whether memory is watched, as Core::Start read it from core.xml: -1
  // until the scheduler has posted the settings document, at its start.
  std::atomic<int> watching{-1};
  // The heap limit (0 until worked out) and the latest heap reading, with
  // heapKnown false while there is none (builds without tcmalloc).
  std::atomic<uint32_t> heapLimit{0};
  std::atomic<uint64_t> heapBytes{0};
  std::atomic<bool> heapKnown{false};
  // The wall-clock second the throttling episode in progress began; 0 for
  // none.
  std::atomic<int64_t> throttledSince{0};

  // The dispatcher's call as the scheduler last looked at it: its sequence
  // number in Core::delivery (0: not in a call) and the monotonic
  // millisecond of the first look that saw it. The scheduler stores `since`
  // before `seq` (release); a reader loads seq (acquire), since, and seq
  // again, and takes the pair only if both loads of seq agree.
  std::atomic<int64_t> callSince{0};
  std::atomic<uintptr_t> callSeq{0};
};

#endif  // KORVID_MONITOR_MONITOR_FIGURES_H_
