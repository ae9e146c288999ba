// EventHandlerThread: the one dispatcher thread. It sleeps on the core's
// wake-up trigger and, each time it wakes, delivers everything queued
// (Core::DispatchQueuedEvents). Once signalled it takes the last batch, which
// closes the queue, and delivers it within the stop's bound
// (Core::DeliverLastBatch) before it ends. Joinable; deleting the object
// joins it.
#ifndef KORVID_EVENTS_EVENT_HANDLER_THREAD_H_
#define KORVID_EVENTS_EVENT_HANDLER_THREAD_H_

#include "pt/thread.h"

class Core;

class EventHandlerThread : public pt::thread {
 public:
  explicit EventHandlerThread(Core* core);
  ~EventHandlerThread() override;  // joins

 protected:
  void execute() override;
  void cleanup() override;

 private:
  Core* const core;  // not owned
};

#endif  // KORVID_EVENTS_EVENT_HANDLER_THREAD_H_
