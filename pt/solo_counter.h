// SoloCounter: a 64-bit count that one thread adds to and any thread reads,
// cheap enough for the path of every delivery.
//
// Natively it is one 64-bit atomic, loaded and stored relaxed by its one
// writer (plain moves). In 32-bit builds a 64-bit atomic store goes through
// the x87 unit, so the count is two 32-bit words: the writer stores the low
// word alone, and only when it carries into the high word (once per 2^32)
// does it bump a sequence number around the two stores. A reader that sees
// the same even sequence number before and after reading both words has a
// pair that belongs together: every low word stored since the last carry
// belongs with the high word of that carry.
//
// Figures only: a reader may see a count a few adds old, and two counters
// read one after the other may be of slightly different moments.
#ifndef KORVID_PT_SOLO_COUNTER_H_
#define KORVID_PT_SOLO_COUNTER_H_

#include <stdint.h>

#include <atomic>

namespace pt {

class SoloCounter {
 public:
  SoloCounter() = default;
  SoloCounter(const SoloCounter&) = delete;
  SoloCounter& operator=(const SoloCounter&) = delete;

#if UINTPTR_MAX > 0xFFFFFFFFu
  // The writer only. Relaxed: the count orders no other data, and only this
  // thread stores it, so the load reads its own last store.
  void Add(uint32_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Any thread.
  uint64_t Read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
#else
  void Add(uint32_t n = 1) {
    const uint32_t low = low_.load(std::memory_order_relaxed);
    const uint32_t next = low + n;
    if (next >= low) {
      // No carry: the high word still belongs with the new low one.
      low_.store(next, std::memory_order_relaxed);
      return;
    }
    // The writer side of a sequence lock: the odd number goes out before
    // either word (the release fence), the even one after both.
    const uint32_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    high_.store(high_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    low_.store(next, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }
  uint64_t Read() const {
    for (;;) {
      // The reader side: the acquire load pairs with the writer's last
      // release store of seq_, the acquire fence with its release fence.
      const uint32_t before = seq_.load(std::memory_order_acquire);
      const uint32_t high = high_.load(std::memory_order_relaxed);
      const uint32_t low = low_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) {
        return (static_cast<uint64_t>(high) << 32) | low;
      }
    }
  }

 private:
  std::atomic<uint32_t> low_{0};
  std::atomic<uint32_t> high_{0};
  std::atomic<uint32_t> seq_{0};
#endif
};

}  // namespace pt

#endif  // KORVID_PT_SOLO_COUNTER_H_
