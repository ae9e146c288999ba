// EventQueue: the unbounded first-in-first-out queue of EventRecord copies
// between posting and the dispatcher thread. Not synchronised itself: every
// use is under Core::queueLock.
#ifndef KORVID_EVENTS_EVENT_QUEUE_H_
#define KORVID_EVENTS_EVENT_QUEUE_H_

#include <stddef.h>

#include "core/plugin_interface.h"

class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends a copy of the record at the back; false when there is no memory
  // for it (the queue is then unchanged).
  [[nodiscard]] bool Push(const EventRecord& record);
  // Copies the front record into *out and removes it; false when empty.
  bool Pop(EventRecord* out);
  bool empty() const;
  size_t size() const;
};

#endif  // KORVID_EVENTS_EVENT_QUEUE_H_
