// CallInProgress: which plugin a thread of the core is inside, and in which
// entry point, published with atomics so that another thread (the stop's
// watchdog) can name a call that does not return.
#ifndef KORVID_CORE_CALL_IN_PROGRESS_H_
#define KORVID_CORE_CALL_IN_PROGRESS_H_

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

struct PluginEntry;

// One writer (the thread that makes the calls), any number of readers.
// Enter() makes the sequence number odd, publishes the row and the call, and
// makes it even again; a reader that sees the same even number before and
// after reading row and call has a consistent pair, and the same number on
// two looks means the same call is still going on. The writer's side is on
// the path of every delivery, so it uses no read-modify-write and no fence:
// release stores on the writer's side and acquire loads on the reader's
// (plain moves on x86).
//
// The sequence number is a machine word: on the 32-bit build a 64-bit atomic
// store is a load and a store through the x87 unit, and Enter() made three
// of them on every delivery. A 32-bit number comes round to the same value
// only after 2^31 calls, which even the fastest deliveries take over half a
// minute to make; a look that took one call for another at exactly that
// distance would only report a call as going on for longer than it did.
class CallInProgress {
 public:
  struct Seen {
    uintptr_t seq = 0;
    const PluginEntry* row = nullptr;  // null: no call in progress
    const char* call = nullptr;        // a string literal: "Write", "Close", ...
  };

  void Enter(const PluginEntry* entered, const char* name) {
    // Only this thread writes seq, so a relaxed load reads its own value.
    const uintptr_t next = seq.load(std::memory_order_relaxed) + 2;
    seq.store(next - 1, std::memory_order_relaxed);
    // Release: a reader that sees the row or call stored here also sees the
    // odd number stored above, and so rejects what it read.
    row.store(entered, std::memory_order_release);
    call.store(name, std::memory_order_release);
    seq.store(next, std::memory_order_release);
  }
  void Leave() { row.store(nullptr, std::memory_order_release); }

  // The writer's kernel thread id, set by the writer before its first
  // Enter(); 0 until then. A signal handler compares it with its own thread's
  // to know whether it interrupted the writer (which then cannot move on
  // while it looks). Async-signal-safe.
  void BindWriter(pid_t tid) { writer.store(tid); }
  pid_t Writer() const { return writer.load(); }

  // False when the writer changed the record meanwhile; look again later.
  bool Look(Seen* seen) const {
    // Acquire on every load: the second load of seq stays after those of
    // row and call, and each pairs with the writer's release.
    const uintptr_t before = seq.load(std::memory_order_acquire);
    seen->row = row.load(std::memory_order_acquire);
    seen->call = call.load(std::memory_order_acquire);
    seen->seq = seq.load(std::memory_order_acquire);
    return before == seen->seq && (before & 1) == 0;
  }

 private:
  std::atomic<const PluginEntry*> row{nullptr};
  std::atomic<const char*> call{nullptr};
  std::atomic<uintptr_t> seq{0};
  std::atomic<pid_t> writer{0};
};

#endif  // KORVID_CORE_CALL_IN_PROGRESS_H_
