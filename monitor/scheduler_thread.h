// SchedulerThread: the core's periodic monitor. At start it makes the
// start-up Read calls, works out the heap limit and posts the throttling
// setting that Core::Start read; then, every 100 ms until signalled, it reports clock jumps and
// feeds heap readings to the throttling logic. Joinable; deleting the object
// joins it.
#ifndef KORVID_MONITOR_SCHEDULER_THREAD_H_
#define KORVID_MONITOR_SCHEDULER_THREAD_H_

#include "pt/thread.h"

class Core;

class SchedulerThread : public pt::thread {
 public:
  explicit SchedulerThread(Core* core);
  ~SchedulerThread() override;  // joins

 protected:
  void execute() override;
  void cleanup() override;

 private:
  Core* const core;  // not owned
};

#endif  // KORVID_MONITOR_SCHEDULER_THREAD_H_
