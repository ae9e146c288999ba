// CallInProgress: which plugin a thread of the core is inside, and in which
// entry point, published with atomics so that another thread (the stop's
// watchdog) can name a call that does not return.
#ifndef KORVID_CORE_CALL_IN_PROGRESS_H_
#define KORVID_CORE_CALL_IN_PROGRESS_H_

#include <stdint.h>

#include <atomic>

struct PluginEntry;

// One writer (the thread that makes the calls), any number of readers.
// Enter() makes the sequence number odd, publishes the row and the call, and
// makes it even again; a reader that sees the same even number before and
// after reading row and call has a consistent pair, and the same number on
// two looks means the same call is still going on.
class CallInProgress {
 public:
  struct Seen {
    uint64_t seq = 0;
    const PluginEntry* row = nullptr;  // null: no call in progress
    const char* call = nullptr;        // a string literal: "Write", "Close", ...
  };

  void Enter(const PluginEntry* entered, const char* name) {
    seq.fetch_add(1);
    row.store(entered);
    call.store(name);
    seq.fetch_add(1);
  }
  void Leave() { row.store(nullptr); }

  // False when the writer changed the record meanwhile; look again later.
  bool Look(Seen* seen) const {
    const uint64_t before = seq.load();
    seen->row = row.load();
    seen->call = call.load();
    seen->seq = seq.load();
    return before == seen->seq && (before & 1) == 0;
  }

 private:
  std::atomic<const PluginEntry*> row{nullptr};
  std::atomic<const char*> call{nullptr};
  std::atomic<uint64_t> seq{0};
};

#endif  // KORVID_CORE_CALL_IN_PROGRESS_H_
