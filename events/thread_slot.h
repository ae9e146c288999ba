// ThreadSlot: what a broadcast Read call with a non-zero handle owns while it
// runs, so that it streams at most one payload copy at a time.
#ifndef KORVID_EVENTS_THREAD_SLOT_H_
#define KORVID_EVENTS_THREAD_SLOT_H_

#include "pt/semaphore.h"

// Created and destroyed only by the call thread that owns it (Core::
// AddThreadSlot / RemoveThreadSlot), found by posting on that same thread and
// by RetirePayload on any thread, always under Core::slotLock.
//   semaphore        count 1; taken by each post with a payload from the
//                    slot's thread, given back when that copy is retired
//   pendingPayload   the copy posted last and not yet retired, or null;
//                    written by the slot's thread after its wait returned,
//                    cleared under the slot lock before the matching post
struct ThreadSlot {
  pt::semaphore semaphore{1};
  void* pendingPayload = nullptr;
};

#endif  // KORVID_EVENTS_THREAD_SLOT_H_
