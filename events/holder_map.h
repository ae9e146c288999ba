// HolderMap: which holders (plugins, or the core) still hold each payload copy
// of a queued event. Pairs with the same payload are kept side by side; the
// copy may be retired when its last pair is gone. Thread-safe: every operation
// takes the map's own lock (the holders lock), alone, and calls nothing else.
//
// A pair added twice is removed by one ReleaseHolder (it removes every pair
// of that payload and holder), so the map keeps each (payload, holder) once:
// one slot per payload in an open-addressing table, with its holders in a
// small inline list that spills to the heap only past kInlineHolders. The
// table itself starts inside the object, so a map that holds few payloads at
// a time (the usual case: the event being delivered and what plugins keep)
// never allocates.
#ifndef KORVID_EVENTS_HOLDER_MAP_H_
#define KORVID_EVENTS_HOLDER_MAP_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <utility>

#include "pt/mutex.h"
#include "pt/thread_annotations.h"

class HolderMap {
 public:
  static constexpr size_t kInlineHolders = 6;
  static constexpr size_t kInitialSlots = 64;  // a power of two
  static constexpr size_t kMaxList = 32;

  HolderMap();
  // Frees the map's own memory; the payloads are not touched.
  ~HolderMap();
  HolderMap(const HolderMap&) = delete;
  HolderMap& operator=(const HolderMap&) = delete;

  // Adds the pair (payload, holder); a null payload does nothing. False only
  // when there was no memory to record the pair: then nothing changed, and
  // the caller must not hand the payload to that holder.
  [[nodiscard]] bool AddHolder(void* payload, uint32_t holder) PT_EXCLUDES(lock);
  // Removes every pair (payload, holder). True when at least one pair was
  // removed and none with this payload remains: the caller then retires it.
  // A null payload, or a pair never added, returns false and changes nothing.
  [[nodiscard]] bool ReleaseHolder(void* payload, uint32_t holder) PT_EXCLUDES(lock);
  // AddHolder of two holders under one taking of the lock, all or nothing:
  // false when there was no memory for either pair, and then nothing changed.
  // The dispatcher's first step: the core's own hold and the first row's.
  [[nodiscard]] bool AddHolders(void* payload, uint32_t first, uint32_t second) PT_EXCLUDES(lock);
  // AddHolder of count (at most kMaxList) holders under one taking of the
  // lock, all or nothing: false when there was no memory for some pair, and
  // then nothing changed.
  [[nodiscard]] bool AddHolderList(void* payload, const uint32_t* list, size_t count)
      PT_EXCLUDES(lock);
  // ReleaseHolder of count holders under one taking of the lock. True when
  // at least one pair was removed and none with this payload remains.
  [[nodiscard]] bool ReleaseHolderList(void* payload, const uint32_t* list, size_t count)
      PT_EXCLUDES(lock);
  // ReleaseHolder (payload, from) followed by AddHolder (payload, to) under
  // one taking of the lock: the dispatcher's step from one delivery to the
  // next. The result is AddHolder's; from's pairs go in any case. Releasing
  // from never retires the payload here, since the caller also holds it.
  [[nodiscard]] bool HandOver(void* payload, uint32_t from, uint32_t to) PT_EXCLUDES(lock);
  // ReleaseHolder of two holders under one taking of the lock. True when at
  // least one pair was removed and none with this payload remains.
  [[nodiscard]] bool ReleaseHolders(void* payload, uint32_t first, uint32_t second)
      PT_EXCLUDES(lock);
  // ---- The dispatcher's calls: holds recorded only when a plugin keeps ----
  // The dispatcher does not record a hold before it calls a plugin with a
  // payload; it publishes the call instead, so that a release request the
  // plugin posts during its own call (before its reply keeps the payload)
  // is not lost. One writer (the dispatcher); returns the call's ticket.
  uintptr_t EnterCall(void* payload, uint32_t holder) PT_EXCLUDES(lock);
  enum class Kept { kRecorded, kReleasedInCall, kNoMemory };
  // After the call with `ticket` returned keep != 0: records (payload,
  // holder), and with withCore the core's own hold beside it (the first
  // keeper's; the core holds the copy until the event's last delivery, and
  // a release from another thread must not free it before). Nothing is
  // recorded when the holder released the payload during that call.
  [[nodiscard]] Kept KeepAfterCall(void* payload, uint32_t holder, uintptr_t ticket, bool withCore)
      PT_EXCLUDES(lock);
  // A release request: ReleaseHolder, and when no such pair is recorded but
  // the dispatcher's call in progress is this holder's with this payload,
  // notes that the holder let go during the call (KeepAfterCall then
  // records nothing). True when the caller must retire the payload.
  [[nodiscard]] bool Release(void* payload, uint32_t holder) PT_EXCLUDES(lock);

  // Bytes of the heap table that replaces the map's own when it first grows
  // (fault injection tests make that allocation fail).
  static size_t FirstGrowthBytes();
  // Tests: sets the ticket of the last call, so that tickets can be brought
  // to where they come round. Nothing else changes; no call in progress.
  void SetLastTicketForTest(uintptr_t ticket) { callTicket.store(ticket); }

  // For each of `count` (holder, n) pairs, sorted by holder, adds to n the
  // payloads that holder holds now. Walks the whole table under the lock,
  // allocating nothing: for status requests, not for any hot path.
  void CountHolds(std::pair<uint32_t, uint64_t>* counts, size_t count) PT_EXCLUDES(lock);
  // Number of payloads with at least one holder (tests, diagnostics).
  size_t PayloadCount() PT_EXCLUDES(lock);
  // True when the pair (payload, holder) is present (tests, diagnostics).
  bool Holds(void* payload, uint32_t holder) PT_EXCLUDES(lock);
  // Removes some payload with all its holders and returns it, or null when
  // the map is empty; the caller retires it. For the stop, once no plugin is
  // left that could release what it still holds.
  [[nodiscard]] void* TakeAnyPayload() PT_EXCLUDES(lock);

 private:
  struct Slot {
    void* payload;      // null: the slot is free
    uint32_t count;     // holders in use
    uint32_t capacity;  // kInlineHolders: holders in local; more: in heap
    union {
      uint32_t local[kInlineHolders];
      uint32_t* heap;
    };
    uint32_t* Holders() { return capacity > kInlineHolders ? heap : local; }
  };

  size_t Home(const void* payload) const PT_REQUIRES(lock);
  // The slot holding payload, or the free slot where it would go.
  size_t Find(const void* payload) const PT_REQUIRES(lock);
  bool Grow() PT_REQUIRES(lock);
  bool AddLocked(void* payload, uint32_t holder) PT_REQUIRES(lock);
  // Removes every pair (payload, holder); true when one was removed.
  bool ReleaseLocked(void* payload, uint32_t holder) PT_REQUIRES(lock);
  bool HasPayload(const void* payload) const PT_REQUIRES(lock);
  bool HoldsLocked(const void* payload, uint32_t holder) PT_REQUIRES(lock);
  void Erase(size_t index) PT_REQUIRES(lock);

  pt::mutex lock;
  // The dispatcher's call in progress, a sequence lock with one writer: the
  // ticket is odd while payload and holder change. A reader that sees the
  // same even ticket before and after reading both has a consistent pair.
  // Written for every delivery with a payload: on a cache line of its own,
  // so that no poster reading a neighbour pays for it. A machine word: on
  // the 32-bit build a 64-bit atomic store goes through the x87 unit, and
  // each call stored the ticket twice. The ticket comes round after 2^31
  // calls there, so EnterCall clears releasedInCall whenever it does.
  alignas(64) std::atomic<uintptr_t> callTicket{0};
  std::atomic<void*> callPayload{nullptr};
  std::atomic<uint32_t> callHolder{0};
  // No call's ticket (tickets of calls are even).
  static constexpr uintptr_t kNoTicket = 1;
  // The ticket of a call whose holder released the payload during it; a
  // call that kept nothing leaves it behind until the ticket comes round.
  alignas(64) uintptr_t releasedInCall PT_GUARDED_BY(lock) = kNoTicket;
  Slot* slots PT_GUARDED_BY(lock);  // initialSlots, or a heap table
  size_t mask PT_GUARDED_BY(lock);  // table size - 1
  int shift PT_GUARDED_BY(lock);    // bits of size_t - log2(table size)
  size_t used PT_GUARDED_BY(lock) = 0;
  Slot initialSlots[kInitialSlots];
};

#endif  // KORVID_EVENTS_HOLDER_MAP_H_
