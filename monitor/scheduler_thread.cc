// Placeholder until the monitor lands.
#include "monitor/scheduler_thread.h"

#include "core/core.h"

SchedulerThread::SchedulerThread(Core* owner) : pt::thread(false), core(owner) {}
SchedulerThread::~SchedulerThread() { waitfor(); }
void SchedulerThread::execute() {
  while (!get_signaled()) waitsignal(100);
}
void SchedulerThread::cleanup() {}
