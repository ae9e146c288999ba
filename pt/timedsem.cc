#include "pt/timedsem.h"

#include <errno.h>
#include <time.h>

#include "pt/fatal.h"

namespace pt {

timedsem::timedsem(int initvalue) : count(initvalue) {
  // The condition variable measures its deadlines on CLOCK_MONOTONIC, so that
  // setting the system time neither lengthens nor shortens a wait.
  if (pthread_mutex_init(&mtx, nullptr) != 0 || pthread_condattr_init(&attr) != 0 ||
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 ||
      pthread_cond_init(&cond, &attr) != 0) {
    fatalerror(kErrSemaphore, "Timed semaphore failed");
  }
}

timedsem::~timedsem() {
  pthread_cond_destroy(&cond);
  pthread_condattr_destroy(&attr);
  pthread_mutex_destroy(&mtx);
}

void timedsem::post() {
  pthread_mutex_lock(&mtx);
  ++count;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mtx);
}

bool timedsem::wait(int msecs) {
  pthread_mutex_lock(&mtx);
  for (;;) {
    if (count > 0) {
      --count;
      pthread_mutex_unlock(&mtx);
      return true;
    }
    if (msecs < 0) {
      pthread_cond_wait(&cond, &mtx);
      continue;
    }
    // The deadline is taken afresh on every pass: a wake-up that finds the
    // count taken by another waiter starts a full new timeout. With msecs 0
    // the deadline is already due and the wait returns at once.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += msecs / 1000;
    deadline.tv_nsec += static_cast<long>(msecs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_cond_timedwait(&cond, &mtx, &deadline) == ETIMEDOUT) {
      pthread_mutex_unlock(&mtx);
      return false;
    }
  }
}

}  // namespace pt
