#include "events/event_inbox.h"

void EventInbox::Open() {
  pt::mutexlock guard(lock);
  open = true;
}

EventInbox::PushResult EventInbox::Push(const EventRecord& record, void* payload, uint32_t length,
                                        Held* held) {
  pt::mutexlock guard(lock);
  if (!open) return PushResult::kClosed;
  if (!queue.Push(record, payload, length)) return PushResult::kNoMemory;
  if (held != nullptr) {
    held->events = queue.size();
    held->bytes = queue.bytes();
  }
  return PushResult::kQueued;
}

bool EventInbox::TakeBatch(EventQueue* batch) {
  pt::mutexlock guard(lock);
  if (queue.empty()) return false;
  // Constant time: the records stay in their blocks, and the batch's drained
  // blocks come back for the posters to fill.
  queue.Swap(*batch);
  return true;
}

void EventInbox::TakeLastBatch(EventQueue* last) {
  pt::mutexlock guard(lock);
  open = false;
  queue.Swap(*last);
}
