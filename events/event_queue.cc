// Placeholder until the event bus lands: a plain deque.
#include "events/event_queue.h"

#include <deque>

namespace {
std::deque<EventRecord>& Q(const EventQueue* q) {
  static std::deque<EventRecord> storage;  // placeholder: one queue per process
  (void)q;
  return storage;
}
}  // namespace

EventQueue::EventQueue() = default;
EventQueue::~EventQueue() = default;
bool EventQueue::Push(const EventRecord& record) {
  Q(this).push_back(record);
  return true;
}
bool EventQueue::Pop(EventRecord* out) {
  if (Q(this).empty()) return false;
  *out = Q(this).front();
  Q(this).pop_front();
  return true;
}
bool EventQueue::empty() const { return Q(this).empty(); }
size_t EventQueue::size() const { return Q(this).size(); }
