// EventHandlerThread: the one dispatcher thread. It delivers everything
// queued (Core::DispatchQueuedEvents), waits up to kSpinMicros awake for more
// (less while events come further apart), and then sleeps on the queue
// (EventQueue::Sleep) until a poster or the stop wakes it. Once signalled it
// takes the last batch, which closes the queue, and delivers it within the
// stop's bound (Core::DeliverLastBatch) before it ends. Joinable; deleting
// the object joins it.
#ifndef KORVID_EVENTS_EVENT_HANDLER_THREAD_H_
#define KORVID_EVENTS_EVENT_HANDLER_THREAD_H_

#include <stdint.h>

#include "pt/thread.h"

class Core;
class EventQueue;

class EventHandlerThread : public pt::thread {
 public:
  explicit EventHandlerThread(Core* core);
  ~EventHandlerThread() override;  // joins

 protected:
  void execute() override;
  void cleanup() override;

 private:
  // How long the dispatcher stays awake after the queue ran dry, at most:
  // halved after each sleep longer than that, back to it after a short one.
  static constexpr int64_t kSpinMicros = 20;
  // True when a record (or the stop) came within `micros`, or a poster was
  // still writing one (then once it has: EventQueue::WaitFront).
  bool SpinForEvents(EventQueue& queue, int64_t micros);

  Core* const core;  // not owned
};

#endif  // KORVID_EVENTS_EVENT_HANDLER_THREAD_H_
