#include "events/event_queue.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "events/allocation_backoff.h"

struct EventQueue::Block {
  Block* next;
  EventRecord records[kBlockRecords];
};

EventQueue::EventQueue() = default;

EventQueue::~EventQueue() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    free(head_);
    head_ = next;
  }
  free(spare_);
}

bool EventQueue::Push(const EventRecord& record) {
  return Push(record, record.payload, record.length);
}

bool EventQueue::Push(const EventRecord& record, void* payload, uint32_t length) {
  if (tail_ == nullptr || tailIndex_ == kBlockRecords) {
    Block* block = spare_;
    if (block != nullptr) {
      spare_ = nullptr;
    } else {
      // malloc, not new: a failed growth is a result, never an exception.
      if (!AllocationBackoff::MayAllocate(sizeof(Block))) return false;
      block = static_cast<Block*>(malloc(sizeof(Block)));
      if (block == nullptr) {
        AllocationBackoff::Failed(sizeof(Block));
        return false;
      }
      AllocationBackoff::Succeeded(sizeof(Block));
    }
    block->next = nullptr;
    if (tail_ == nullptr) {
      head_ = block;
      headIndex_ = 0;
    } else {
      tail_->next = block;
    }
    tail_ = block;
    tailIndex_ = 0;
  }
  EventRecord& slot = tail_->records[tailIndex_];
  memcpy(&slot, &record, sizeof(EventRecord));
  slot.payload = payload;
  slot.length = length;
  ++tailIndex_;
  ++count_;
  bytes_ += sizeof(EventRecord) + length;
  return true;
}

bool EventQueue::Pop(EventRecord* out) {
  if (count_ == 0) return false;
  const EventRecord& front = head_->records[headIndex_];
  bytes_ -= sizeof(EventRecord) + front.length;
  if (out != nullptr) memcpy(out, &front, sizeof(EventRecord));
  ++headIndex_;
  --count_;
  if (count_ == 0) {
    // Empty again (so head_ == tail_: a block is chained only to take a
    // record): start over at the front of the same block, so a queue that
    // never holds many records stays in one block.
    headIndex_ = 0;
    tailIndex_ = 0;
  } else if (headIndex_ == kBlockRecords) {
    Block* drained = head_;
    head_ = drained->next;
    headIndex_ = 0;
    if (spare_ == nullptr) {
      spare_ = drained;
    } else {
      free(drained);
    }
  }
  return true;
}

const EventRecord* EventQueue::Front() const {
  return count_ == 0 ? nullptr : &head_->records[headIndex_];
}

void EventQueue::Swap(EventQueue& other) {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(headIndex_, other.headIndex_);
  std::swap(tailIndex_, other.tailIndex_);
  std::swap(count_, other.count_);
  std::swap(bytes_, other.bytes_);
  std::swap(spare_, other.spare_);
}
