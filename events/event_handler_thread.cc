// Placeholder until the event bus lands.
#include "events/event_handler_thread.h"

#include "core/core.h"

EventHandlerThread::EventHandlerThread(Core* owner) : pt::thread(false), core(owner) {}
EventHandlerThread::~EventHandlerThread() { waitfor(); }
void EventHandlerThread::execute() {
  while (!get_signaled()) {
    core->wakeTrigger.load()->wait();
    core->DispatchQueuedEvents();
  }
}
void EventHandlerThread::cleanup() {}
void Core::DispatchQueuedEvents() {}
