#include "events/event_queue.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "events/allocation_backoff.h"

struct EventQueue::Slot {
  EventRecord record;
  // 1 once the poster has written record (release), 0 again once popped.
  std::atomic<uint32_t> ready;
};

struct EventQueue::Block {
  // Block number (position / kBlockRecords), set before the block is
  // installed. Atomic because a poster that finds an older block still in
  // the entry reads it while the consumer may be recycling that block.
  std::atomic<uint32_t> number;
  Slot slots[kBlockRecords];
};

EventQueue::EventQueue() {
  void* ring = mmap(nullptr, sizeof(Block*) * kRingBlocks, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Without its ring the queue takes nothing: every post answers kNoMemory.
  if (ring != MAP_FAILED) ring_ = static_cast<Block**>(ring);
}

EventQueue::~EventQueue() {
  if (ring_ != nullptr) {
    // The consumer clears an entry as it leaves the block, so the blocks
    // still installed lie from its block to that of the next claim (which
    // may have been installed before a claim that never came). Nothing else
    // runs now.
    const uint32_t first = BlockNumber(position_);
    const uint32_t last = BlockNumber(word_.load());
    const uint32_t blocks = static_cast<uint32_t>((kPositionMask + 1) / kBlockRecords);
    const uint32_t count = (last - first + blocks) % blocks + 1;
    for (uint32_t i = 0; i < count && i < kRingBlocks; ++i) {
      free(__atomic_load_n(Entry((first + i) % blocks), __ATOMIC_RELAXED));
    }
    munmap(ring_, sizeof(Block*) * kRingBlocks);
  }
  free(spare_.load());
}

uint64_t EventQueue::Units(uint32_t length) {
  return (uint64_t{sizeof(EventRecord)} + length + 7) / 8;
}

void EventQueue::Open() { word_.fetch_and(~kClosedBit); }

EventQueue::Block* EventQueue::TakeSpareOrAllocate() {
  // An exchange, never a compare-and-swap: a block is taken whole or not at
  // all, so no stale view of the spare can be acted on.
  if (Block* spare = spare_.exchange(nullptr)) return spare;
  if (!AllocationBackoff::MayAllocate(sizeof(Block))) return nullptr;
  // malloc, not new: a failed growth is a result, never an exception.
  void* memory = malloc(sizeof(Block));
  if (memory == nullptr) {
    AllocationBackoff::Failed(sizeof(Block));
    return nullptr;
  }
  AllocationBackoff::Succeeded(sizeof(Block));
  Block* block = static_cast<Block*>(memory);
  for (Slot& slot : block->slots) new (&slot.ready) std::atomic<uint32_t>(0);
  new (&block->number) std::atomic<uint32_t>(0);
  return block;
}

void EventQueue::GiveBack(Block* block) {
  // Keep one spare; a second one goes back to the heap.
  free(spare_.exchange(block));
}

bool EventQueue::EnsureBlock(uint32_t blockNumber) {
  if (ring_ == nullptr) return false;
  Block** entry = Entry(blockNumber);
  Block* installed = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
  // Another poster installed it already; or an older block is still queued
  // there, and the backlog has outgrown the ring: no room, as if no memory.
  if (installed != nullptr) return installed->number.load(std::memory_order_relaxed) == blockNumber;
  Block* fresh = TakeSpareOrAllocate();
  if (fresh == nullptr) return false;
  fresh->number.store(blockNumber, std::memory_order_relaxed);
  // Release: a poster that finds the block through the entry sees its
  // number and its cleared ready flags. (A recycled block's flags were
  // cleared by the consumer before it gave the block back through spare_.)
  Block* expected = nullptr;
  if (__atomic_compare_exchange_n(entry, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return true;
  }
  GiveBack(fresh);  // another poster was first
  return expected->number.load(std::memory_order_relaxed) == blockNumber;
}

EventQueue::PushResult EventQueue::Push(const EventRecord& record, void* payload,
                                        uint32_t length, Held* held, bool* wake) {
  const uint64_t units = Units(length);
  uint64_t word = word_.load(std::memory_order_relaxed);
  uint64_t next;
  for (;;) {
    if ((word & kClosedBit) != 0) return PushResult::kClosed;
    const uint64_t position = word & kPositionMask;
    // The first place of a block is claimed only once its block is in the
    // ring, so every claimed place has somewhere to go.
    if (position % kBlockRecords == 0 && !EnsureBlock(BlockNumber(position))) {
      return PushResult::kNoMemory;
    }
    next = ((position + 1) & kPositionMask) |
           ((((word >> kUnitsShift) + units) & kUnitsMask) << kUnitsShift);
    // Sequentially consistent: the claim is the queue's order, and it must
    // come before the load of sleeping_ below in the single total order
    // (see PrepareToSleep). Failure reloads the word.
    if (word_.compare_exchange_weak(word, next, std::memory_order_seq_cst,
                                    std::memory_order_relaxed)) {
      break;
    }
  }
  const uint64_t position = word & kPositionMask;
  // The block cannot go away: the consumer leaves it only after popping this
  // place, which needs the ready flag below. Acquire pairs with the
  // installer's release.
  Block* block = __atomic_load_n(Entry(BlockNumber(position)), __ATOMIC_ACQUIRE);
  Slot& slot = block->slots[position % kBlockRecords];
  memcpy(&slot.record, &record, sizeof(EventRecord));
  slot.record.payload = payload;
  slot.record.length = length;
  // Release: the consumer that sees the flag sees the record.
  slot.ready.store(1, std::memory_order_release);

  *wake = sleeping_.load(std::memory_order_seq_cst) != 0;
  if (held != nullptr) {
    const uint64_t consumed = consumed_.load(std::memory_order_relaxed);
    held->events = static_cast<size_t>((next - consumed) & kPositionMask);
    held->bytes = static_cast<size_t>(
        (((next >> kUnitsShift) - (consumed >> kUnitsShift)) & kUnitsMask) * 8);
  }
  return PushResult::kQueued;
}

const EventRecord* EventQueue::Front() {
  if (closed_ && (position_ & kPositionMask) == final_) return nullptr;
  if (block_ == nullptr) {
    // Not installed yet: nothing has been claimed in it.
    Block* block = __atomic_load_n(Entry(BlockNumber(position_)), __ATOMIC_ACQUIRE);
    if (block == nullptr) return nullptr;
    block_ = block;
  }
  Slot& slot = block_->slots[position_ % kBlockRecords];
  // Acquire pairs with the poster's release of the flag.
  if (slot.ready.load(std::memory_order_acquire) == 0) return nullptr;
  return &slot.record;
}

const EventRecord* EventQueue::WaitFront() {
  for (;;) {
    if (const EventRecord* record = Front()) return record;
    if (Drained() || !Pending()) return nullptr;
    // Between its claim and its ready flag a poster runs a few instructions
    // and a copy, unless it was preempted.
    sched_yield();
  }
}

void EventQueue::Pop() {
  Slot& slot = block_->slots[position_ % kBlockRecords];
  units_ += Units(slot.record.length);
  // Relaxed: the block goes back to posters only through the release of
  // the entry below and the exchange of spare_, which order this store.
  slot.ready.store(0, std::memory_order_relaxed);
  ++position_;
  if (position_ % kBlockRecords == 0) {
    Block* drained = block_;
    block_ = nullptr;
    __atomic_store_n(Entry(BlockNumber(position_ - 1)), nullptr, __ATOMIC_RELEASE);
    GiveBack(drained);
  }
  if (position_ % 64 == 0) PublishConsumed();
}

void EventQueue::PublishConsumed() {
  // Relaxed: the figures order no other data; a poster that reads an older
  // one only overstates what the queue holds.
  consumed_.store((position_ & kPositionMask) | ((units_ & kUnitsMask) << kUnitsShift),
                  std::memory_order_relaxed);
}

bool EventQueue::Pending() const {
  return (word_.load(std::memory_order_seq_cst) & kPositionMask) != (position_ & kPositionMask);
}

size_t EventQueue::Close() {
  // The closing bit is set in the claim word itself, so it falls between
  // two claims: the ones before are all in what is left, none after is.
  const uint64_t word = word_.fetch_or(kClosedBit);
  closed_ = true;
  final_ = word & kPositionMask;
  return static_cast<size_t>((final_ - position_) & kPositionMask);
}

bool EventQueue::Drained() const { return closed_ && (position_ & kPositionMask) == final_; }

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
