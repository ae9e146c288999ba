// pt::timedsem: a counting semaphore with a timed wait measured on
// CLOCK_MONOTONIC, so setting the system time neither lengthens nor shortens a
// wait. Built from a mutex and a condition variable; any failure to create
// them is the fatal error 0xC0029 "Timed semaphore failed".
#ifndef KORVID_PT_TIMEDSEM_H_
#define KORVID_PT_TIMEDSEM_H_

#include <pthread.h>

#include "pt/unknown.h"

namespace pt {

class timedsem : public unknown {
 public:
  explicit timedsem(int initvalue);
  ~timedsem() override;
  timedsem(const timedsem&) = delete;
  timedsem& operator=(const timedsem&) = delete;

  // Count + 1; wakes at most one waiter. The count has no upper bound.
  void post();
  // Takes a count: true when taken, false after msecs milliseconds without one.
  // Negative msecs waits without limit; 0 never blocks. A wake-up that finds
  // no count starts a full new timeout.
  bool wait(int msecs);

 private:
  int count;  // guarded by mtx
  pthread_mutex_t mtx;
  pthread_condattr_t attr;
  pthread_cond_t cond;
};

}  // namespace pt

#endif  // KORVID_PT_TIMEDSEM_H_
