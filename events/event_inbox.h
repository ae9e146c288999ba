// EventInbox: the queue between posting threads and the dispatcher, with its
// lock (the queue lock) and its window.
//
// Posting pushes records in; the dispatcher takes them out a batch at a time;
// the core opens the window at its start and the dispatcher closes it when it
// takes its last batch at the stop. Every operation takes the queue lock
// alone, briefly, and calls nothing else, so it is a leaf under the lock rules
// of core/core.h.
//
//   window | Push            | TakeBatch / TakeLastBatch
//   closed | kClosed         | takes what is left (nothing, once the last
//          |                 | batch was taken)
//   open   | kQueued, or     | TakeBatch: everything queued;
//          | kNoMemory       | TakeLastBatch: everything queued, and closes
//
// A record that is refused leaves nothing behind here; its payload copy is
// still the poster's. Payloads of taken records are the taker's to deliver or
// retire.
#ifndef KORVID_EVENTS_EVENT_INBOX_H_
#define KORVID_EVENTS_EVENT_INBOX_H_

#include <stddef.h>
#include <stdint.h>

#include "core/plugin_interface.h"
#include "events/event_queue.h"
#include "pt/mutex.h"
#include "pt/thread_annotations.h"

class EventInbox {
 public:
  enum class PushResult { kQueued, kClosed, kNoMemory };
  // What the inbox held right after a push.
  struct Held {
    size_t events = 0;
    size_t bytes = 0;  // as EventQueue::bytes()
  };

  EventInbox() = default;
  EventInbox(const EventInbox&) = delete;
  EventInbox& operator=(const EventInbox&) = delete;

  // Main thread: the core's start opens the window; a start that fails
  // closes it again with TakeLastBatch.
  void Open() PT_EXCLUDES(lock);

  // Any thread. Appends the record, with its payload and length replaced,
  // at the back while the window is open; *held (unless null) gets what the
  // inbox holds after a push that queued.
  [[nodiscard]] PushResult Push(const EventRecord& record, void* payload, uint32_t length,
                                Held* held) PT_EXCLUDES(lock);

  // Dispatcher: moves everything queued into *batch, which must be empty;
  // false when nothing was queued.
  bool TakeBatch(EventQueue* batch) PT_EXCLUDES(lock);
  // Closes the window and moves everything queued into *last, which must be
  // empty. Every Push from then on answers kClosed, so nothing more is ever
  // queued: what *last holds is all that is left to deliver or retire.
  void TakeLastBatch(EventQueue* last) PT_EXCLUDES(lock);

 private:
  pt::mutex lock;
  EventQueue queue PT_GUARDED_BY(lock);
  bool open PT_GUARDED_BY(lock) = false;
};

#endif  // KORVID_EVENTS_EVENT_INBOX_H_
