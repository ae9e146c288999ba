#include "pt/semaphore.h"

#include <errno.h>

#include "pt/fatal.h"

namespace pt {

namespace {

[[noreturn]] void fail() { fatalerror(kErrSemaphore, "Semaphore failed"); }

}  // namespace

semaphore::semaphore(int initvalue) {
  // A negative count arrives as a value above SEM_VALUE_MAX and is refused.
  if (sem_init(&handle, 0, static_cast<unsigned>(initvalue)) != 0) fail();
}

semaphore::~semaphore() { sem_destroy(&handle); }

void semaphore::wait() {
  // A signal handler that runs during the wait is no reason to stop waiting.
  while (sem_wait(&handle) != 0) {
    if (errno != EINTR) fail();
  }
}

void semaphore::post() {
  if (sem_post(&handle) != 0) fail();
}

}  // namespace pt
