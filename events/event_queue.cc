#include "events/event_queue.h"

#include <linux/futex.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <type_traits>

// gcc says so with __SANITIZE_ADDRESS__, clang (before 15) only through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KORVID_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVID_LEAK_CHECKER 1
#endif
#endif
#if defined(KORVID_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The leak checker scans heap blocks, stacks and globals, not mappings of our
// own: the ring, which holds the only pointers to the blocks in use, is shown
// to it, or a queue that lives to the end of the process (a core left with a
// plugin still in a call) would have its blocks reported as leaked.
void ShowToLeakChecker([[maybe_unused]] void* region, [[maybe_unused]] size_t bytes) {
#if defined(KORVID_LEAK_CHECKER)
  __lsan_register_root_region(region, bytes);
#endif
}
void HideFromLeakChecker([[maybe_unused]] void* region, [[maybe_unused]] size_t bytes) {
#if defined(KORVID_LEAK_CHECKER)
  __lsan_unregister_root_region(region, bytes);
#endif
}

// Each slot has a ready word: 1 once the poster has written the record
// (release), 3 when its poster was refused for the bound and wrote nothing
// (kRefused, release too), 0 again once popped, or 2 when popped with a
// payload copy that is the next poster's to free (kLeftToFree). In 64-bit
// builds the record has four bytes of padding between length and payload,
// which hold the word, so a slot is
// exactly three cache lines; elsewhere the word follows the record, and the
// slot is padded to whole cache lines too (188 bytes would be 192 with the
// padding): posters write neighbouring slots at once, and slots that shared
// a line would make every one of them take that line from the others.
constexpr size_t kPaddingOffset = offsetof(EventRecord, length) + sizeof(uint32_t);
constexpr bool kReadyInPadding = offsetof(EventRecord, payload) >= kPaddingOffset + 4;
struct alignas(64) ReadyAfterRecord {
  EventRecord record;
  uint32_t ready;
};
struct ReadyInPadding {
  EventRecord record;
};
static_assert(sizeof(std::conditional_t<kReadyInPadding, ReadyInPadding, ReadyAfterRecord>) % 64 ==
                  0,
              "a slot is whole cache lines");

[[maybe_unused]] uint32_t* ReadyWord(ReadyAfterRecord& slot) { return &slot.ready; }
[[maybe_unused]] uint32_t* ReadyWord(ReadyInPadding& slot) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(&slot.record) + kPaddingOffset);
}

// Copies the record in around the ready word, so that only atomic
// operations ever touch it.
[[maybe_unused]] void CopyIn(ReadyAfterRecord& slot, const EventRecord& from) {
  memcpy(&slot.record, &from, sizeof(EventRecord));
}
[[maybe_unused]] void CopyIn(ReadyInPadding& slot, const EventRecord& from) {
  memcpy(&slot.record, &from, kPaddingOffset);
  memcpy(&slot.record.payload, &from.payload, sizeof(EventRecord) - offsetof(EventRecord, payload));
}

}  // namespace

constexpr uint32_t kWritten = 1;
constexpr uint32_t kLeftToFree = 2;
constexpr uint32_t kRefused = 3;

struct EventQueue::Slot : std::conditional_t<kReadyInPadding, ReadyInPadding, ReadyAfterRecord> {
  // Accessed only with atomic builtins.
  uint32_t* Ready() { return ReadyWord(*this); }
  void Fill(const EventRecord& from, void* payload, uint32_t length) {
    CopyIn(*this, from);
    record.payload = payload;
    record.length = length;
  }
};

struct EventQueue::Block {
  void* memory;  // what malloc returned: the block is aligned inside it
  // Block number (position / kBlockRecords), set before the block is
  // installed. Atomic because a poster that finds an older block still in
  // the entry reads it while the consumer may be recycling that block.
  std::atomic<uint32_t> number;
  // On cache lines of their own: posters write neighbouring slots at once.
  alignas(64) Slot slots[kBlockRecords];
};

namespace {

// A dead block's marker: bit 0 set, lookers in bits 1-10, the block number
// (as many bits as fit) above.
constexpr uintptr_t kDeadBit = 1;
constexpr int kLookersShift = 1;
constexpr uintptr_t kLookersMask = 0x3FF;
constexpr int kDeadNumberShift = 11;

uintptr_t DeadMarker(uint32_t number, uintptr_t lookers) {
  return (static_cast<uintptr_t>(number) << kDeadNumberShift) | (lookers << kLookersShift) |
         kDeadBit;
}
bool IsDead(uintptr_t entry) { return (entry & kDeadBit) != 0; }
uintptr_t Lookers(uintptr_t entry) { return (entry >> kLookersShift) & kLookersMask; }
// Block numbers have 21 bits, which fit above the lookers in both builds.
bool DeadFor(uintptr_t entry, uint32_t number) { return (entry >> kDeadNumberShift) == number; }

uintptr_t LoadEntry(const uintptr_t* entry) { return __atomic_load_n(entry, __ATOMIC_ACQUIRE); }
// Release on success: a block installed so is seen with its number and its
// cleared ready flags by whoever loads the entry.
bool ReplaceEntry(uintptr_t* entry, uintptr_t* expected, uintptr_t desired) {
  return __atomic_compare_exchange_n(entry, expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

}  // namespace

EventQueue::Block* EventQueue::AsBlock(uintptr_t entry) {
  // Entries are words because they also hold dead markers; a word that is
  // no marker came from a Block*.
  return reinterpret_cast<Block*>(entry);  // NOLINT(performance-no-int-to-ptr)
}

EventQueue::EventQueue(uint32_t ringBlocks) : ringBlocks_(ringBlocks), ringMask_(ringBlocks - 1) {
  // A power of two that divides the block numbers, so that an entry is the
  // number's low bits and the numbers' wrap keeps every entry's turn.
  if (ringBlocks < 2 || ringBlocks > kRingBlocks || (ringBlocks & ringMask_) != 0) return;
  void* ring = mmap(nullptr, sizeof(uintptr_t) * ringBlocks_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Without its ring the queue takes nothing: every post answers kNoMemory.
  if (ring == MAP_FAILED) return;
  ring_ = static_cast<uintptr_t*>(ring);
  ShowToLeakChecker(ring_, sizeof(uintptr_t) * ringBlocks_);
}

template <typename Visit>
void EventQueue::ForEachBlock(Visit visit) {
  if (ring_ != nullptr) {
    // Entries in use lie from the consumer's block to the one installed
    // ahead of the next claim (after the close: of the first refused one;
    // refused posts move the position on but touch no block).
    const uint32_t first = BlockNumber(position_);
    const uint32_t last = BlockNumber(closed_ ? final_ : PositionOf(word_.load())) + 1;
    const uint32_t count = (last - first + kBlockNumbers) % kBlockNumbers + 1;
    for (uint32_t i = 0; i < count && i < ringBlocks_; ++i) {
      const uintptr_t entry = __atomic_load_n(Entry((first + i) % kBlockNumbers), __ATOMIC_RELAXED);
      if (entry != 0 && !IsDead(entry)) visit(AsBlock(entry));
    }
  }
  for (std::atomic<Block*>& spare : spares_) {
    if (Block* block = spare.load()) visit(block);
  }
}

EventQueue::~EventQueue() {
  // Nothing else runs now.
  ForEachBlock(FreeBlock);
  if (ring_ != nullptr) {
    HideFromLeakChecker(ring_, sizeof(uintptr_t) * ringBlocks_);
    munmap(ring_, sizeof(uintptr_t) * ringBlocks_);
  }
}

void EventQueue::FreeLeftCopies() {
  // After the close every post is refused before it looks at a block, and
  // every claim before it has been popped: the blocks are the consumer's.
  if (Drained()) ForEachBlock(FreeLeftCopiesIn);
}

void EventQueue::SetBound(const Figures& bound) {
  boundEvents_ = bound.events;
  boundBytes_ = bound.bytes;
}

void EventQueue::SetStartForTest(uint64_t position) {
  word_.store(kClosedBit | static_cast<Word>((position & kPositionMask) << kPositionShift));
}

void EventQueue::Open() {
  // Posts refused before the opening still moved the position on; the
  // consumer starts where the opening finds it.
  const uint32_t installed = BlockNumber(PositionOf(word_.load()));
  InstallAhead(installed);
  const Word word = word_.fetch_and(static_cast<Word>(~kClosedBit));
  position_ = PositionOf(word);
  // Refused posts add no bytes to the 32-bit builds' counter: it is 0 here.
  if constexpr (kBytesInWord) units_ = word >> kUnitsShift;
  // Refused posts may have moved the position into a later block meanwhile.
  // Then no place of the block installed above is ever claimed (refused posts
  // touch no block), so it is taken back before anyone could look at it
  // again; its first poster installs the block that is needed.
  if (BlockNumber(position_) != installed && ring_ != nullptr) {
    uintptr_t* entry = Entry(installed);
    const uintptr_t seen = LoadEntry(entry);
    uintptr_t expected = seen;
    if (seen != 0 && !IsDead(seen) && ReplaceEntry(entry, &expected, 0)) GiveBack(AsBlock(seen));
  }
  PublishConsumed();
}

size_t EventQueue::BlockAllocationBytes() { return sizeof(Block) + alignof(Block); }

EventQueue::Block* EventQueue::TakeSpareOrAllocate() {
  // An exchange, never a compare-and-swap: a block is taken whole or not at
  // all, so no stale view of the spare can be acted on.
  for (std::atomic<Block*>& spare : spares_) {
    if (Block* block = spare.exchange(nullptr)) return block;
  }
  // malloc, not new: a failed growth is a result, never an exception. The
  // block is placed on a cache-line boundary inside what malloc gives.
  void* memory = AllocateWithBackoff(blockBackoff_, BlockAllocationBytes());
  if (memory == nullptr) return nullptr;
  const uintptr_t at =
      (reinterpret_cast<uintptr_t>(memory) + alignof(Block) - 1) & ~(uintptr_t{alignof(Block)} - 1);
  Block* block = AsBlock(at);
  block->memory = memory;
  new (&block->number) std::atomic<uint32_t>(0);
  for (Slot& slot : block->slots) *slot.Ready() = 0;
  return block;
}

void EventQueue::FreeLeftCopiesIn(Block* block) {
  // The block's other places are free or still queued (their payloads are
  // the owner's).
  for (Slot& slot : block->slots) {
    if (__atomic_load_n(slot.Ready(), __ATOMIC_RELAXED) != kLeftToFree) continue;
    free(slot.record.payload);
    __atomic_store_n(slot.Ready(), uint32_t{0}, __ATOMIC_RELAXED);
  }
}

void EventQueue::FreeBlock(Block* block) {
  if (block == nullptr) return;
  FreeLeftCopiesIn(block);
  free(block->memory);
}

void EventQueue::GiveBack(Block* block) {
  // Into the first free spare; when all are taken, back to the heap.
  for (std::atomic<Block*>& spare : spares_) {
    block = spare.exchange(block);
    if (block == nullptr) return;
  }
  FreeBlock(block);
}

void EventQueue::InstallAhead(uint32_t blockNumber) {
  if (ring_ == nullptr) return;
  uintptr_t* entry = Entry(blockNumber);
  uintptr_t expected = 0;
  // Only into a free entry; a block still in use there, or one installed
  // meanwhile, stays.
  if (LoadEntry(entry) != 0) return;
  Block* fresh = TakeSpareOrAllocate();
  if (fresh == nullptr) return;  // its first poster will try again
  fresh->number.store(blockNumber, std::memory_order_relaxed);
  if (!ReplaceEntry(entry, &expected, reinterpret_cast<uintptr_t>(fresh))) GiveBack(fresh);
}

void EventQueue::CountLookers(uint32_t blockNumber, uintptr_t lookers) {
  uintptr_t* entry = Entry(blockNumber);
  // The marker stays until every looker is counted, these among them, so
  // the loop ends with this count added.
  for (uintptr_t seen = LoadEntry(entry); IsDead(seen) && DeadFor(seen, blockNumber);) {
    const uintptr_t counted = Lookers(seen) + lookers;
    const uintptr_t next = counted == kBlockRecords + 1 ? 0 : DeadMarker(blockNumber, counted);
    if (ReplaceEntry(entry, &seen, next)) return;
  }
}

EventQueue::Block* EventQueue::BlockFor(uint32_t blockNumber) {
  uintptr_t* entry = Entry(blockNumber);
  for (uintptr_t seen = LoadEntry(entry);;) {
    if (seen == 0) {
      if (Block* fresh = TakeSpareOrAllocate()) {
        fresh->number.store(blockNumber, std::memory_order_relaxed);
        if (ReplaceEntry(entry, &seen, reinterpret_cast<uintptr_t>(fresh))) return fresh;
        GiveBack(fresh);  // another poster was first; `seen` is what it put there
        continue;
      }
      // No memory for the block: every place of it claimed so far is refused.
      if (ReplaceEntry(entry, &seen, DeadMarker(blockNumber, 1))) return nullptr;
      continue;
    }
    if (IsDead(seen) && DeadFor(seen, blockNumber)) {
      // Count this poster; the last of the block's lookers frees the entry.
      CountLookers(blockNumber, 1);
      return nullptr;
    }
    if (!IsDead(seen)) {
      Block* block = AsBlock(seen);
      if (block->number.load(std::memory_order_relaxed) == blockNumber) return block;
    }
    // An older block (or dead marker) still holds the entry: a backlog of
    // the whole ring, beyond what memory holds on the machines this runs on
    // (and beyond the bound). Wait for the consumer (or that block's last
    // looker) to free it.
    sched_yield();
    seen = LoadEntry(entry);
  }
}

bool EventQueue::MovePastDeadBlock(uint32_t deadNumber) {
  // Only when there is a block for the claim that follows the move: a
  // spare, or one the heap gives now (as often as the backoff lets the queue
  // ask). It goes among the spares, where that claim finds it; it is not
  // installed here, because only the poster of an unwritten place in a
  // block can be sure the consumer has not gone past it.
  Block* fresh = TakeSpareOrAllocate();
  if (fresh == nullptr) return false;
  GiveBack(fresh);
  Word word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kClosedBit) != 0) return false;
    const uint64_t position = PositionOf(word);
    // Claims, or another poster's move, took the word on already.
    if (BlockNumber(position) != deadNumber) return true;
    // The rest of the dead block is never claimed: its places count as
    // looked at. The consumer skips the whole block, so it lands where the
    // word does, at the next block's first place (0 after the wrap).
    const uint64_t skipped = kBlockRecords - position % kBlockRecords;
    const uint64_t to = (position + skipped) & kPositionMask;
    const Word moved =
        static_cast<Word>((word & ~static_cast<Word>(kPositionMask << kPositionShift)) |
                          static_cast<Word>(to << kPositionShift));
    // Sequentially consistent like the claims, in whose order it is one
    // more step; on failure `word` is the value that came first.
    if (word_.compare_exchange_weak(word, moved, std::memory_order_seq_cst,
                                    std::memory_order_relaxed)) {
      CountLookers(deadNumber, skipped);
      return true;
    }
  }
}

void EventQueue::RefusePlace(Slot& slot, uint64_t units, const Figures& held) {
  // A copy the consumer left here is this poster's to free all the same.
  if (__atomic_load_n(slot.Ready(), __ATOMIC_RELAXED) == kLeftToFree) free(slot.record.payload);
  // The flag goes up once the queue was nearly full without this record,
  // so a record too large for what is left is refused alone.
  const size_t ownBytes = static_cast<size_t>(units * 8);
  if (held.events > boundEvents_ - boundEvents_ / 16 ||
      held.bytes - (held.bytes < ownBytes ? held.bytes : ownBytes) >=
          boundBytes_ - boundBytes_ / 16) {
    full_.store(1, std::memory_order_relaxed);
  }
  // The bytes go back (the place itself stays taken: the consumer steps over
  // it).
  if constexpr (kBytesInWord) {
    word_.fetch_sub(ClaimOf(units) - ClaimOf(0));
  } else {
    bytes_.fetch_sub(static_cast<uint32_t>(units), std::memory_order_relaxed);
  }
  // Release: the consumer that sees the mark sees the flag up.
  __atomic_store_n(slot.Ready(), kRefused, __ATOMIC_RELEASE);
}

EventQueue::PushResult EventQueue::Push(const EventRecord& record, void* payload, uint32_t length,
                                        Held* held, bool* wake) {
  // While the queue is full every post is refused before it claims a place,
  // so a producer that outruns the consumer takes no places and no blocks.
  if (__builtin_expect(Full(), 0)) return PushResult::kFull;
  const uint64_t units = Units(length);
  const Word add = ClaimOf(units);
  // A refused post takes back what its claim added to the word's bytes
  // (64-bit builds); the 32-bit counter has not been added to yet.
  const auto unclaim = [this, add] {
    if constexpr (kBytesInWord) word_.fetch_sub(add - ClaimOf(0));
  };
  // A claim that lands in a dead block is made again once the word has
  // moved past it, a few times at most.
  constexpr int kClaims = 4;
  for (int claim = 1;; ++claim) {
    // Sequentially consistent: the claim is the queue's order, and it must
    // come before the load of sleeping_ below in the single total order (see
    // PrepareToSleep). One locked add in both builds (the word is as wide as
    // the processor adds in one instruction).
    const Word word = word_.fetch_add(add, std::memory_order_seq_cst);
    if ((word & kClosedBit) != 0) return PushResult::kClosed;
    if (__builtin_expect(ring_ == nullptr, 0)) {
      unclaim();
      return PushResult::kNoMemory;
    }
    const uint64_t position = PositionOf(word);
    const uint32_t number = BlockNumber(position);
    Block* block = BlockFor(number);
    if (__builtin_expect(block == nullptr, 0)) {
      // The place is dead and the consumer skips it; its bytes are not queued.
      unclaim();
      if (claim < kClaims && MovePastDeadBlock(number)) continue;
      return PushResult::kNoMemory;
    }
    // The units queued up to and including this record. 32-bit builds count
    // them apart from the claim; relaxed, since the figure orders nothing
    // (the consumer reads the counter only for the bound, and counts its own
    // units). Added before the record is published, so the consumer's count
    // seldom runs ahead of it.
    uint64_t queuedUnits;
    if constexpr (kBytesInWord) {
      queuedUnits = static_cast<uint64_t>(word + add) >> kUnitsShift;
    } else {
      queuedUnits = static_cast<uint32_t>(
          bytes_.fetch_add(static_cast<uint32_t>(units), std::memory_order_relaxed) + units);
    }
    const uint32_t index = static_cast<uint32_t>(position % kBlockRecords);
    if (index == kBlockRecords / 2) InstallAhead((number + 1) % kBlockNumbers);

    // What the queue holds with this record. The consumer may already have
    // popped past it (published after other posters' later ones).
    const uint64_t consumed = consumed_.load(std::memory_order_relaxed);
    const Figures figures =
        Between(consumed, consumed >> kUnitsShift, PositionOf(word + add), queuedUnits);

    // The block cannot go away: the consumer leaves it only after popping
    // this place, which needs the ready flag below.
    Slot& slot = block->slots[index];
    if (__builtin_expect(figures.events > boundEvents_ || figures.bytes > boundBytes_, 0)) {
      RefusePlace(slot, units, figures);
      // The consumer has to step over the place, and it lowers the flag
      // only while it runs: a sleeping one is woken.
      *wake = sleeping_.load(std::memory_order_seq_cst) != 0;
      return PushResult::kFull;
    }
    if (held != nullptr) *held = figures;
    // A copy the consumer left here the last time round. Relaxed, like the
    // consumer's store of the mark: the block came to this poster through
    // the consumer's release of its ring entry or exchange of a spare after
    // it popped the place, and through the acquire of this poster's (or the
    // installer's) load of the entry or exchange of the spare, so the mark
    // and the record's payload field are seen as the consumer left them.
    if (__atomic_load_n(slot.Ready(), __ATOMIC_RELAXED) == kLeftToFree) free(slot.record.payload);
    slot.Fill(record, payload, length);
    // Release: the consumer that sees the flag sees the record.
    __atomic_store_n(slot.Ready(), kWritten, __ATOMIC_RELEASE);

    *wake = sleeping_.load(std::memory_order_seq_cst) != 0;
    return PushResult::kQueued;
  }
}

bool EventQueue::SkipDeadBlock(uintptr_t seen) {
  const uint32_t number = BlockNumber(position_);
  if (!IsDead(seen) || !DeadFor(seen, number)) return false;
  // The consumer counts itself, and the places before its own: it meets a
  // dead block in the middle only where the window opened, and the places
  // before that were refused without a look at any block.
  CountLookers(number, 1 + position_ % kBlockRecords);
  // To the next block, or to the end of what is left after a close.
  uint64_t skip = kBlockRecords - position_ % kBlockRecords;
  if (closed_) {
    const int64_t left = Distance(position_ & kPositionMask, final_);
    if (left < static_cast<int64_t>(skip)) skip = left < 0 ? 0 : static_cast<uint64_t>(left);
  }
  position_ += skip;
  PublishConsumed();
  return true;
}

inline void EventQueue::Step() {
  ++position_;
  // Block borders are on 64-record borders too: one test for both.
  if (position_ % 64 == 0) StepPastBorder();
}

void EventQueue::StepPastBorder() {
  if (position_ % kBlockRecords == 0) {
    Block* drained = block_;
    block_ = nullptr;
    __atomic_store_n(Entry(BlockNumber(position_ - 1)), uintptr_t{0}, __ATOMIC_RELEASE);
    GiveBack(drained);
  }
  PublishConsumed();
}

const EventRecord* EventQueue::Front() {
  for (;;) {
    if (closed_ && Distance(position_ & kPositionMask, final_) <= 0) return nullptr;
    if (block_ == nullptr) {
      const uintptr_t seen = LoadEntry(Entry(BlockNumber(position_)));
      if (seen == 0) return nullptr;  // not installed yet: nothing claimed there
      if (IsDead(seen)) {
        if (SkipDeadBlock(seen)) continue;
        return nullptr;  // an older block's marker: ours is not installed yet
      }
      Block* block = AsBlock(seen);
      // Installed ahead: block_ is set only once the block is ours.
      if (block->number.load(std::memory_order_relaxed) != BlockNumber(position_)) return nullptr;
      block_ = block;
    }
    Slot& slot = block_->slots[position_ % kBlockRecords];
    // Acquire pairs with the poster's release of the flag. A mark left from
    // the block's last time round means the same as 0: not written yet.
    const uint32_t ready = __atomic_load_n(slot.Ready(), __ATOMIC_ACQUIRE);
    if (ready == kWritten) return &slot.record;
    if (ready != kRefused) return nullptr;
    // A post refused for the bound: nothing to deliver, no units to count.
    // Relaxed, like Pop's store of the mark.
    __atomic_store_n(slot.Ready(), uint32_t{0}, __ATOMIC_RELAXED);
    Step();
  }
}

namespace {

// Between its claim and its ready flag a poster runs a few instructions and
// a copy, unless it was preempted or waits for the heap: the first rounds
// yield, the later ones sleep, from 10 us doubling to the longest sleep.
constexpr uint32_t kYieldRounds = 64;
constexpr long kFirstPosterWaitMicros = 10;

void WaitForPoster(uint32_t round, long longestMicros) {
  if (round < kYieldRounds) {
    sched_yield();
    return;
  }
  const uint32_t doublings = std::min<uint32_t>(round - kYieldRounds, 16);
  const long micros = std::min<long>(kFirstPosterWaitMicros << doublings, longestMicros);
  struct timespec pause = {0, micros * 1000};
  nanosleep(&pause, nullptr);
}

}  // namespace

const EventRecord* EventQueue::WaitFront() {
  for (uint32_t round = 0;; ++round) {
    if (const EventRecord* record = Front()) return record;
    if (Drained() || !Pending()) return nullptr;
    WaitForPoster(round, kLongestPosterWaitMicros);
  }
}

void EventQueue::Pop(Payload payload) {
  Slot& slot = block_->slots[position_ % kBlockRecords];
  units_ += Units(slot.record.length);
  uint32_t mark = 0;
  if (payload == Payload::kFree && slot.record.payload != nullptr) {
    if (slot.record.length <= kLeftInPlaceBytes) {
      mark = kLeftToFree;
    } else {
      free(slot.record.payload);
    }
  }
  // Relaxed: the block goes back to posters only through the release of
  // the entry below and the exchange of a spare, which order this store.
  __atomic_store_n(slot.Ready(), mark, __ATOMIC_RELAXED);
  Step();
}

void EventQueue::PublishConsumed() {
  // Relaxed: the figures order no other data; a poster that reads an older
  // one only overstates what the queue holds.
  consumed_.store((position_ & kPositionMask) | ((units_ & kUnitsMask) << kUnitsShift),
                  std::memory_order_relaxed);
  // The flag is lowered by the one thread that moves what it depends on.
  // A post that raises it again at once (its figures were older than these)
  // only refuses itself and the posts of the next 64 records.
  // Once the window is closed every post is refused as closed, and the
  // word counts those claims too: the flag has nothing left to do.
  if (full_.load(std::memory_order_relaxed) != 0) {
    const Figures held = HeldByConsumer();
    if (closed_ || (held.events < boundEvents_ && held.bytes < boundBytes_)) {
      full_.store(0, std::memory_order_relaxed);
    }
  }
}

EventQueue::Figures EventQueue::HeldByConsumer() const {
  // Relaxed: a word or counter older than the latest claims only shows less
  // held, and lowers the flag for posts whose own check then refuses them.
  const Word word = word_.load(std::memory_order_relaxed);
  return Between(position_, units_, PositionOf(word), ClaimedUnits(word));
}

EventQueue::Figures EventQueue::HeldNow() const {
  // Relaxed: figures for a reader, ordering nothing. Outside the window the
  // word counts refused claims, which hold nothing.
  const Word word = word_.load(std::memory_order_relaxed);
  if ((word & kClosedBit) != 0) return {};
  const uint64_t consumed = consumed_.load(std::memory_order_relaxed);
  return Between(consumed, consumed >> kUnitsShift, PositionOf(word), ClaimedUnits(word));
}

bool EventQueue::Pending() const {
  return Distance(position_ & kPositionMask, PositionOf(word_.load(std::memory_order_seq_cst))) > 0;
}

size_t EventQueue::Close() {
  // The closing bit is set in the claim word itself, so it falls between
  // two claims: the ones before are all in what is left, none after is.
  if (!closed_) {
    const Word word = word_.fetch_or(kClosedBit);
    closed_ = true;
    final_ = PositionOf(word);
    // From here on posts are refused as closed, not as full.
    full_.store(0, std::memory_order_relaxed);
  }
  const int64_t left = Distance(position_ & kPositionMask, final_);
  return left < 0 ? 0 : static_cast<size_t>(left);
}

bool EventQueue::Drained() const {
  return closed_ && Distance(position_ & kPositionMask, final_) <= 0;
}

bool EventQueue::PrepareToSleep() {
  PublishConsumed();
  // The store and the load of the word, and a poster's claim and its load
  // of sleeping_, are all sequentially consistent: in their single order
  // either the poster's claim comes before this load (and is seen pending
  // here) or this store comes before its load (and the poster wakes us).
  sleeping_.store(1, std::memory_order_seq_cst);
  if (Pending()) {
    sleeping_.store(0, std::memory_order_relaxed);
    return false;
  }
  return true;
}

namespace {

// The kernel reads and wakes the announcement word itself.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the announcement must be a plain int to the kernel");

int* FutexWord(std::atomic<int>* word) { return reinterpret_cast<int*>(word); }

}  // namespace

void EventQueue::Sleep() {
  // The kernel compares the word with 1 and sleeps in one step under its
  // own lock of the word's wait queue, so a Wake that clears it before the
  // comparison makes the wait return at once, and one after it finds this
  // thread queued. A return for any other reason (a signal, a spurious
  // wake-up) waits again while the announcement stands. Relaxed: nothing is
  // read on the strength of it, the records come through their ready flags.
  while (sleeping_.load(std::memory_order_relaxed) == 1) {
    syscall(SYS_futex, FutexWord(&sleeping_), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void EventQueue::Wake() {
  // One waker per announcement: the exchange that finds 1 makes the system
  // call; every other one finds 0 and does nothing. No wake-up is lost: a
  // poster whose claim the consumer's check missed (PrepareToSleep) reads
  // the announcement afterwards, in Push and here. If it reads 1, its
  // exchange clears it and wakes the consumer. If it reads 0, that 0 was
  // written after the announcement, by another waker or by the consumer
  // itself, awake again; every one of these reads is sequentially
  // consistent and reads a value that the consumer's next announcement
  // overwrites, so it comes before that announcement in the single order,
  // and the claim before it too: the check that follows the next
  // announcement sees the claim pending instead of sleeping through it. The
  // stop's signal, set before its Wake, is covered the same way, since the
  // consumer reads it after announcing (EventHandlerThread).
  if (sleeping_.exchange(0, std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, FutexWord(&sleeping_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
