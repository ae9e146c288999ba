/*
 * AllocateWithBackoff asks MayAllocate first and reports what malloc did through Failed or
 * Succeeded, which update the words that the next MayAllocate reads.
 */
#include "events/allocation_backoff.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "pt/clock.h"

bool AllocationBackoff::MayAllocate(size_t bytes) const {
  const int64_t ends = pauseEnds_.load(std::memory_order_relaxed);
  if (ends == 0 || bytes < smallestFailed_.load(std::memory_order_relaxed)) return true;
  // Once the pause is over the heap is asked again, but the streak still stands, so another
  // refusal brings a longer pause, up to the limit.
  return pt::MonotonicMillis() >= ends;
}

void AllocationBackoff::Failed(size_t bytes) {
  const uint32_t inRow = failures_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (inRow == 1 || bytes < smallestFailed_.load(std::memory_order_relaxed)) {
    smallestFailed_.store(bytes, std::memory_order_relaxed);
  }
  // The third failure in a row gives 1 << 1 = 2 ms, the eleventh 512 ms; from the twelfth on, 1024
  // is cut to 1000. Capping the shift keeps it valid however long the streak.
  const int64_t pause =
      inRow < 2 ? 0 : std::min(int64_t{1} << std::min(inRow - 2, 10u), kLongestPauseMillis);
  // Never 0, which means "no streak".
  pauseEnds_.store(std::max<int64_t>(pt::MonotonicMillis() + pause, 1), std::memory_order_relaxed);
}

void AllocationBackoff::EndStreak(size_t bytes) {
  if (bytes < smallestFailed_.load(std::memory_order_relaxed)) return;
  failures_.store(0, std::memory_order_relaxed);
  smallestFailed_.store(SIZE_MAX, std::memory_order_relaxed);
  pauseEnds_.store(0, std::memory_order_relaxed);
}

void* AllocateWithBackoff(AllocationBackoff& backoff, size_t bytes) {
  if (!backoff.MayAllocate(bytes)) return nullptr;
  void* block = malloc(bytes);
  if (block == nullptr) {
    backoff.Failed(bytes);
  } else {
    backoff.Succeeded(bytes);
  }
  return block;
}

namespace {
// Constant-initialised (its constructor is constexpr), so it is there
// before any static constructor posts.
AllocationBackoff payloadCopies;
}  // namespace

AllocationBackoff& PayloadCopyBackoff() { return payloadCopies; }
