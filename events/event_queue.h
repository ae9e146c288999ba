// EventQueue: the bounded first-in-first-out queue of EventRecord copies
// between posting threads and the one dispatcher, with its window (open from
// the core's start until the dispatcher takes its last batch). No lock:
// posters claim places with one atomic add on one word, and the consumer
// reads the records in place.
//
// The word holds the closed bit (bit 0) and the position of the next place
// (counted from 0, modulo 2^30, from bit 1 up). In 64-bit builds it also
// holds the bytes of every record claimed so far (in 8-byte units, modulo
// 2^33, in the top bits, where a carry falls off the word instead of
// reaching the closed bit), so one add claims the place and counts its
// bytes. In 32-bit builds a 64-bit add is a compare-and-swap loop that
// retries whenever another poster came first, so the word is 32 bits there
// (one add instruction, like the 64-bit word natively) and the bytes go on a
// second counter, added after the claim. Either way the claim order is the
// one order of the queue across all posters, each poster learns what the
// queue holds right after its own record (exactly in 64-bit builds; within
// the bytes of the posts claimed at the same moment in 32-bit builds), and
// closing the window (setting the bit) is a point in that order: every claim
// before it is in the last batch, every one after it is refused (its add
// changes nothing that is read again).
//
// The queue holds at most a bound of records and of bytes (SetBound). A
// poster that finds its own record past the bound leaves its place marked
// as refused (the consumer steps over it), takes back the bytes it counted,
// answers kFull and raises the full flag; while the flag is up every post
// answers kFull before it claims anything, so a producer that outruns the
// consumer costs neither places nor blocks. The consumer lowers the flag
// when it publishes its position (every 64 records, and before it sleeps)
// and finds the queue below the bound again. So what the queue holds stays
// within the bound but for the records of posters that claimed at the same
// moment, which the 32-bit builds' later byte count can let through.
//
// A place lives in a block of kBlockRecords records; block n sits in a ring
// of ring entries at n mod the ring's size. The poster of the middle place
// of block n installs block n + 1, so posters seldom find their block
// missing; one that does installs it. When there is no memory for a block,
// its entry is marked dead instead: the posts that claimed places in it are
// refused (and take back the bytes they counted), and the consumer skips
// it. A later post that lands in a dead block asks for a block again (as
// often as the allocation backoff allows); once it gets one, it keeps it as
// a spare, moves the claim word on to the next block and claims again, and
// that claim installs the spare, so memory that came back serves the very
// next post. The marker
// counts who has looked at the dead block's places (their posters, the
// places that the move skipped, the places that went by before the window
// opened, and the consumer), and the last of them frees the entry, so no
// late poster can mistake a skipped block for one not yet installed, and
// the entry is free when the ring comes round to it. The consumer frees a
// live block's entry once it has read the block through, and keeps a few
// drained blocks as spares for the next installations.
//
// A payload copy that nobody holds once its record is popped is not freed
// by the consumer: Pop(Payload::kFree) leaves it in its place, and the next
// poster to claim that place (a block goes round the ring and the spares)
// frees it before writing its own record; a block given back to the heap
// frees what its places still hold, and so does FreeLeftCopies once the
// queue is closed and drained (the stop). So the copies are freed on posting
// threads, where they were allocated, and the heap's per-thread caches
// serve the copies round without taking its central lists for every few
// dozen events, which the consumer would otherwise do against every poster.
// Copies larger than kLeftInPlaceBytes are freed at once; so the blocks
// that stay around (the consumer's, the one installed ahead, the spares)
// hold at most some 12 MiB of copies after a burst of the largest.
//
//   window  | Push                     | consumer
//   closed  | kClosed (before Open,    | Front: what was claimed before
//   (start) | after Close)             | Close, then null
//   open    | kQueued; kFull (past the | Front: the oldest record, once its
//           | bound, or the flag up);  | poster has written it (refused
//           | kNoMemory (no block)     | places stepped over); null if none
//
// Threads: Push, Full and HeldNow on any thread; SetBound,
// SetStartForTest and Open on the main thread before the consumer starts;
// every other member on the consumer thread only (the dispatcher, or the
// main thread while no dispatcher runs).
#ifndef KORVID_EVENTS_EVENT_QUEUE_H_
#define KORVID_EVENTS_EVENT_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>

#include "core/plugin_interface.h"
#include "events/allocation_backoff.h"

class EventQueue {
 public:
  static constexpr uint32_t kBlockRecords = 512;
  // Blocks the ring can hold queued at once: some 500 million events
  // natively, 33 million (beyond the address space) on 32-bit builds. Only
  // the entries in use are resident.
  static constexpr uint32_t kRingBlocks = sizeof(void*) == 8 ? 1u << 20 : 1u << 16;

  static constexpr uint32_t kLeftInPlaceBytes = 4096;

  enum class PushResult { kQueued, kClosed, kFull, kNoMemory };
  // What Pop does with the record's payload: nothing (someone still holds
  // it, or it has none), or free it (now, or later on a posting thread).
  enum class Payload { kKeep, kFree };
  // Records and their bytes (a record each and their payloads' lengths, each
  // rounded up to 8 bytes): what the queue holds, or may hold (the bound).
  struct Figures {
    size_t events = 0;
    size_t bytes = 0;
  };
  // What the queue held right after a push: records not yet popped (the one
  // being delivered included). Against the consumer's figures as it last
  // published them.
  using Held = Figures;

  // ringBlocks: the ring's entries, a power of two of at least 2 that
  // divides 2^21; a small ring (tests) comes round to an entry sooner.
  explicit EventQueue(uint32_t ringBlocks = kRingBlocks);
  // Frees the blocks; the payloads of records still queued are the owner's
  // to retire first.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Before Open: the most the queue holds (unbounded until set).
  void SetBound(const Figures& bound);
  // Before Open: the claim word starts at this position (wrapped), as if so
  // many posts had been refused before the opening. For tests of the wrap.
  void SetStartForTest(uint64_t position);
  // Opens the window (once), before the consumer starts.
  void Open();

  // Any thread. Appends the record, with its payload and length replaced.
  // After kQueued, *held (unless null) is what the queue holds. *wake,
  // which the caller sets false, is set true after kQueued or a kFull that
  // claimed a place when the consumer sleeps and must be woken
  // (PrepareToSleep, Wake). Never throws; any result but kQueued leaves
  // nothing behind.
  [[nodiscard]] PushResult Push(const EventRecord& record, void* payload, uint32_t length,
                                Held* held, bool* wake);
  // Any thread: true while posts are refused for the bound (one relaxed
  // load), so that a poster can say no before it copies a payload.
  bool Full() const { return full_.load(std::memory_order_relaxed) != 0; }
  // Any thread: what the queue holds now, against the consumer's position
  // as last published (at most 63 records old while it delivers, exact once
  // it sleeps); zero outside the window.
  Figures HeldNow() const;

  // ---- Consumer thread only ----
  // The oldest record not yet popped, in place, once its poster has written
  // it; null when there is none (or its poster is still writing it: see
  // Pending). Valid until Pop.
  const EventRecord* Front();
  // Front(), but waiting for a poster that has claimed the place and is
  // still copying its record in (yielding, then sleeping up to
  // kLongestPosterWaitMicros at a time); null only when nothing is pending.
  const EventRecord* WaitFront();
  // Done with Front()'s record; kFree: nobody holds its payload any more.
  void Pop(Payload payload = Payload::kKeep);
  // True when a place was claimed that is not popped yet.
  bool Pending() const;
  // Closes the window (idempotent): every later Push answers kClosed. Returns
  // how many places are left to take, all of them claimed before the close
  // (those of refused posts among them).
  size_t Close();
  // True once the window is closed and every record before the close popped.
  bool Drained() const;
  // Once Drained(): frees the copies that Pop left in places for posters to
  // free, since no poster writes a place any more.
  void FreeLeftCopies();
  // The consumer is about to sleep (Sleep): from now on a poster is told to
  // wake it. False (and nothing announced) when something is pending after
  // all. Awake() withdraws the announcement, for a consumer that finds
  // another reason not to sleep.
  [[nodiscard]] bool PrepareToSleep();
  void Awake() { sleeping_.store(0, std::memory_order_relaxed); }
  // After PrepareToSleep(): sleeps until Wake() withdraws the announcement,
  // on a futex on the announcement itself (no lock, no timeout).
  void Sleep();

  // Any thread: ends the consumer's Sleep(), or keeps the one it announced
  // from starting. One system call for the first waker after an
  // announcement; nothing for the others, nor when nobody announced.
  void Wake();
  // Makes the consumer's position visible to posters' Held figures (Pop
  // does so every 64 records), and lowers the full flag if the queue is
  // below its bound again.
  void PublishConsumed();

  // The longest single sleep of WaitFront's wait for a poster.
  static constexpr int kLongestPosterWaitMicros = 1000;
  // What the queue asks the heap for per block of kBlockRecords places.
  static size_t BlockAllocationBytes();

 private:
  struct Slot;
  struct Block;

  // See the header comment: the bytes are in the word where a 64-bit add is
  // one instruction.
  static constexpr bool kBytesInWord = sizeof(void*) == 8;
  using Word = std::conditional_t<kBytesInWord, uint64_t, uint32_t>;
  static constexpr Word kClosedBit = 1;
  static constexpr int kPositionShift = 1;
  static constexpr uint64_t kPositionMask = (uint64_t{1} << 30) - 1;
  // Where the bytes are kept (in the word, in consumed_): 33 bits of units
  // above the position natively, 32 on the 32-bit counter's builds.
  static constexpr int kUnitsShift = 31;
  static constexpr uint64_t kUnitsMask = (uint64_t{1} << (kBytesInWord ? 33 : 32)) - 1;
  static_assert(uint64_t{kBlockRecords} * kRingBlocks <= kPositionMask + 1,
                "a position must name one place of the ring");
  static constexpr uint32_t kBlockNumbers =
      static_cast<uint32_t>((kPositionMask + 1) / kBlockRecords);
  static_assert(kBlockNumbers <= (uint32_t{1} << 21), "a dead marker holds 21 bits of number");
  static_assert(kBlockRecords < 1023, "a dead block's marker counts its lookers in 10 bits");
  static_assert(kBlockRecords % 64 == 0, "a block border is a publishing border");

  // The small arithmetic of every post and pop is defined here, so that it
  // is inlined: the library is position-independent code, in which a
  // function defined out of line may be interposed and is not.
  static uint64_t Units(uint32_t length) {
    return (uint64_t{sizeof(EventRecord)} + length + 7) / 8;
  }
  static uint64_t PositionOf(Word word) { return (word >> kPositionShift) & kPositionMask; }
  // What one claim adds to the word.
  static Word ClaimOf(uint64_t units) {
    if constexpr (kBytesInWord) {
      // A carry out of the position (once every 2^30 claims) adds one unit
      // to the bytes: 8 bytes too many in the figures, which is all they
      // are for.
      return static_cast<Word>((uint64_t{1} << kPositionShift) | (units << kUnitsShift));
    } else {
      (void)units;
      return Word{1} << kPositionShift;
    }
  }
  static uint32_t BlockNumber(uint64_t position) {
    return static_cast<uint32_t>((position & kPositionMask) / kBlockRecords);
  }
  // Signed distance from position a to b, both wrapped.
  static int64_t Distance(uint64_t a, uint64_t b) {
    const uint64_t d = (b - a) & kPositionMask;
    return d > kPositionMask / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(kPositionMask + 1)
                                 : static_cast<int64_t>(d);
  }
  uintptr_t* Entry(uint32_t blockNumber) const { return &ring_[blockNumber & ringMask_]; }
  // The block of a claimed place, installed now if missing; null when the
  // block is dead (this poster has been counted as a looker).
  Block* BlockFor(uint32_t blockNumber);
  // After a post found its block dead: when a block can be had now, keeps
  // it as a spare and moves the claim word from that block to the next one
  // (the places it skips count as the dead block's lookers). True when the
  // post may claim again.
  bool MovePastDeadBlock(uint32_t deadNumber);
  // Adds lookers to a dead block's marker; the last frees the entry.
  void CountLookers(uint32_t blockNumber, uintptr_t lookers);
  // Installs block n ahead of its first claim, when memory allows.
  void InstallAhead(uint32_t blockNumber);
  Block* TakeSpareOrAllocate();
  void GiveBack(Block* block);
  static void FreeBlock(Block* block);
  // Frees the copies left in the block's places (Pop) and clears the marks.
  static void FreeLeftCopiesIn(Block* block);
  // Calls visit(block) for every block in the ring and among the spares.
  // Consumer thread, while no poster touches a block.
  template <typename Visit>
  void ForEachBlock(Visit visit);
  static Block* AsBlock(uintptr_t entry);
  // Consumer: if the block of position_ is dead, counts itself as a looker,
  // skips it and returns true.
  bool SkipDeadBlock(uintptr_t entry);
  // Consumer: on to the next place (the one at position_ is done with);
  // every 64 places, StepPastBorder frees a drained block and publishes.
  void Step();
  void StepPastBorder();
  // A poster past the bound: leaves its place marked refused, takes its
  // bytes back and raises the full flag if the queue is nearly full.
  void RefusePlace(Slot& slot, uint64_t units, const Figures& held);
  // What the queue holds between a consumer's figures and the claims'
  // (positions and units, wrapped): a difference below zero, figures
  // published after later claims, is an empty queue. Inline: Push computes
  // it for every post.
  static Figures Between(uint64_t consumedPosition, uint64_t consumedUnits,
                         uint64_t claimedPosition, uint64_t claimedUnits) {
    const int64_t events = Distance(consumedPosition & kPositionMask, claimedPosition);
    const uint64_t units = (claimedUnits - consumedUnits) & kUnitsMask;
    Figures held;
    held.events = events < 0 ? 0 : static_cast<size_t>(events);
    held.bytes = units > kUnitsMask / 2 ? 0 : static_cast<size_t>(units * 8);
    return held;
  }
  // The units of every claim counted so far, as of the word loaded (64-bit
  // builds) or now (the 32-bit counter, relaxed: a figure that orders
  // nothing).
  uint64_t ClaimedUnits(Word word) const {
    if constexpr (kBytesInWord) {
      return static_cast<uint64_t>(word >> kUnitsShift);
    } else {
      (void)word;
      return bytes_.load(std::memory_order_relaxed);
    }
  }
  // Consumer: what the queue holds, from its own position.
  Figures HeldByConsumer() const;

  // The claim word; see the header comment. On a cache line that every post
  // takes over: nothing else may be read or written there but bytes_.
  alignas(64) std::atomic<Word> word_{kClosedBit};
  // 32-bit builds: the units of every record queued so far (modulo 2^32),
  // added by its poster once its place is known to be live. Written by every
  // post right after its claim, so on the claim word's line, which the post
  // holds by then (a line of its own would be one more line to take over
  // per post). Unused in 64-bit builds.
  std::atomic<uint32_t> bytes_{0};
  // Read by every post, written by the consumer only when it goes to sleep,
  // wakes up, or publishes (every 64 records), by the one waker of each
  // sleep, and by the posters that find the queue full: a line of their own.
  // 1 while the consumer sleeps or is about to (PrepareToSleep), until Wake
  // or Awake clears it; the futex word the consumer sleeps on.
  alignas(64) std::atomic<int> sleeping_{0};
  // 1 while posts are refused for the bound: raised by a poster whose record
  // went past it, lowered by the consumer (PublishConsumed). Relaxed both
  // ways: it guards no data, and a poster that reads it late only lets one
  // more post try its claim, which the bound check then refuses.
  std::atomic<int> full_{0};
  // What the consumer has popped: position (low 30 bits) and units, as
  // published; posters read it for Held.
  std::atomic<uint64_t> consumed_{0};
  // Set before Open, then read-only; read by every post after its claim.
  size_t boundEvents_ = SIZE_MAX;
  size_t boundBytes_ = SIZE_MAX;
  // The ring, mapped zeroed and untouched until used. An entry is 0 (free),
  // a Block*, or a dead block's marker (odd: block number, lookers so far);
  // entries are read and written with atomic builtins only. Set at
  // construction, then read-only: the pointer and the index mask.
  uintptr_t* ring_ = nullptr;
  const uint32_t ringBlocks_;
  const uint32_t ringMask_;
  // Drained blocks kept for the next installations, so that a consumer a
  // block or two behind the posters costs no allocation. Taken and given
  // back only by exchange.
  static constexpr int kSpares = 4;
  std::atomic<Block*> spares_[kSpares] = {};

  // After the heap refused a block, the queue does not ask it again at once
  // (events/allocation_backoff.h). Any thread.
  AllocationBackoff blockBackoff_;

  // Consumer thread only.
  alignas(64) uint64_t position_ = 0;  // of the next record to pop, not wrapped
  uint64_t units_ = 0;                 // popped so far, not wrapped
  Block* block_ = nullptr;             // the block of position_, once looked up
  bool closed_ = false;                // Close() ran; final_ is the end
  uint64_t final_ = 0;                 // position (wrapped) of the first refused claim
};

#endif  // KORVID_EVENTS_EVENT_QUEUE_H_
