#include "pt/trigger.h"

#include "pt/fatal.h"

namespace pt {

trigger::trigger(bool resets, bool initial) : state(initial ? 1 : 0), autoreset(resets) {
  if (pthread_mutex_init(&mtx, nullptr) != 0 || pthread_cond_init(&cond, nullptr) != 0) {
    fatalerror(kErrSemaphore, "Trigger failed");
  }
}

trigger::~trigger() {
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mtx);
}

void trigger::post() {
  pthread_mutex_lock(&mtx);
  state = 1;
  // An auto-reset post is consumed by one waiter, so waking more is useless.
  if (autoreset) {
    pthread_cond_signal(&cond);
  } else {
    pthread_cond_broadcast(&cond);
  }
  pthread_mutex_unlock(&mtx);
}

void trigger::wait() {
  pthread_mutex_lock(&mtx);
  while (state == 0) pthread_cond_wait(&cond, &mtx);
  if (autoreset) state = 0;
  pthread_mutex_unlock(&mtx);
}

}  // namespace pt
