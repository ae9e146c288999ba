// AllocationBackoff: after the heap has refused the bus a block, the bus does
// not ask it again for a block of that size or more for a short while.
//
// The process allocator (tcmalloc) writes one "allocation failed" line to
// standard error for every request it cannot meet, and offers no switch to
// silence it (its extension's properties are readings and cache sizes). A
// producer that keeps posting into a full heap would so write a line per
// post: millions of lines a minute. The answer to such a post is -1 either
// way; the backoff only decides whether the allocator is asked first.
//
//   failures in a row  | sizes >= the smallest that failed, until the pause ends
//   1                  | tried again at once (one failure may be one odd size)
//   n >= 2             | answered "no memory" unasked for 2^(n-2) ms, at most 1 s
//   an allocation of such a size succeeds: the streak ends
//
// So a heap that stays full costs about one line a second, while one that has
// room again is used at most a second later. Smaller blocks are always tried:
// they may still fit, and their success says nothing about the larger size.
//
// One instance per kind of block the bus allocates on its own (payload
// copies, queue blocks; see PayloadCopyBackoff), so that a failing payload size does not stop the
// queue from growing, nor the other way round; each lives for the process,
// like the allocator. Any thread. The words are updated without a lock and
// with relaxed order: they guard no other data, and a race between threads
// that fail or succeed at the same moment only changes whether one more
// request reaches the allocator.
#ifndef KORVID_EVENTS_ALLOCATION_BACKOFF_H_
#define KORVID_EVENTS_ALLOCATION_BACKOFF_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

class AllocationBackoff {
 public:
  static constexpr int64_t kLongestPauseMillis = 1000;

  constexpr AllocationBackoff() = default;
  AllocationBackoff(const AllocationBackoff&) = delete;
  AllocationBackoff& operator=(const AllocationBackoff&) = delete;

  // True when a block of this size may be asked for now. Without a recent
  // failure: one relaxed load.
  bool MayAllocate(size_t bytes) const;
  // After the allocator refused a block of this size.
  void Failed(size_t bytes);
  // After it gave one; ends the streak if the block is as large as the
  // smallest that failed.
  void Succeeded(size_t bytes) {
    if (pauseEnds_.load(std::memory_order_relaxed) != 0) EndStreak(bytes);
  }

 private:
  void EndStreak(size_t bytes);

  // 0 while no streak runs; else the monotonic time the pause ends (an
  // instant already past after a single failure).
  std::atomic<int64_t> pauseEnds_{0};
  std::atomic<uint32_t> failures_{0};             // in a row
  std::atomic<size_t> smallestFailed_{SIZE_MAX};  // in this streak
};

// malloc(bytes), unless the backoff holds that size back; null then, or when
// the heap refuses it now (which the backoff counts).
void* AllocateWithBackoff(AllocationBackoff& backoff, size_t bytes);

// The one backoff for payload copies, queued events' and broadcast Read
// calls' alike: both ask the heap for the same sizes.
AllocationBackoff& PayloadCopyBackoff();

#endif  // KORVID_EVENTS_ALLOCATION_BACKOFF_H_
