// EventQueue: the unbounded first-in-first-out queue of EventRecord copies
// between posting and the dispatcher thread. Not synchronised itself: every
// use is under Core::queueLock.
//
// Records live in large fixed blocks chained front to back, so a push copies
// one record into place and allocates only when the back block is full (one
// block per kBlockRecords records); a drained front block is kept as a spare
// for the next growth instead of being freed. In the steady state of a queue
// that the dispatcher keeps up with, push and pop touch one block and never
// allocate. A growth follows the bus's allocation backoff
// (events/allocation_backoff.h): right after the heap refused a block, the
// push fails without asking it again.
#ifndef KORVID_EVENTS_EVENT_QUEUE_H_
#define KORVID_EVENTS_EVENT_QUEUE_H_

#include <stddef.h>

#include "core/plugin_interface.h"

class EventQueue {
 public:
  // Records per block: some 46 KiB of 184-byte records on the 32-bit build.
  static constexpr size_t kBlockRecords = 256;

  EventQueue();
  // Frees the blocks; the payloads of records still queued are the owner's
  // to free (the core's stop drains the queue first).
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends a copy of the record at the back; false when there is no memory
  // for it (the queue is then unchanged). Never throws.
  [[nodiscard]] bool Push(const EventRecord& record);
  // The same with the record's payload and length replaced, so the poster's
  // record is copied once, straight into place.
  [[nodiscard]] bool Push(const EventRecord& record, void* payload, uint32_t length);
  // Copies the front record into *out (unless out is null) and removes it;
  // false when empty.
  bool Pop(EventRecord* out);
  // The front record, in place, valid until the next Pop or Swap; null when
  // empty.
  const EventRecord* Front() const;
  // Exchanges the contents of the two queues (blocks, records and spares);
  // constant time, copies no record. The dispatcher takes the whole queue
  // out under the queue lock this way.
  void Swap(EventQueue& other);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // What the queued events hold: a record each and their payloads' lengths.
  size_t bytes() const { return bytes_; }

 private:
  struct Block;

  Block* head_ = nullptr;  // front block; records [headIndex_, ...) are queued
  Block* tail_ = nullptr;  // back block; records [..., tailIndex_) are queued
  size_t headIndex_ = 0;
  size_t tailIndex_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  Block* spare_ = nullptr;  // one drained block kept for reuse
};

#endif  // KORVID_EVENTS_EVENT_QUEUE_H_
