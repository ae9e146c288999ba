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
  // A post to a flag that is already set changes nothing: the wait() that
  // will clear it has not cleared it yet, so it returns after this post and
  // sees whatever the poster wrote before it. The read is a read-modify-write
  // (adding 0), which always sees the latest value of the flag and, being
  // sequentially consistent like the waiter's clear, orders the poster's
  // writes before it: either it sees the clear and takes the lock, or the
  // clear comes after it and the waiter sees the poster's writes.
  if (state.fetch_add(0, std::memory_order_seq_cst) == 1) return;
  set_and_wake();
}

void trigger::post_after_unlock() {
  // No read-modify-write: posters that find the flag set only read its cache
  // line instead of taking it over one after the other.
  if (state.load(std::memory_order_acquire) == 1) return;
  set_and_wake();
}

void trigger::set_and_wake() {
  pthread_mutex_lock(&mtx);
  state.store(1, std::memory_order_relaxed);
  if (sleepers > 0) {
    // An auto-reset post is consumed by one waiter, so waking more is useless.
    if (autoreset) {
      pthread_cond_signal(&cond);
    } else {
      pthread_cond_broadcast(&cond);
    }
  }
  pthread_mutex_unlock(&mtx);
}

void trigger::wait() {
  pthread_mutex_lock(&mtx);
  while (state.load(std::memory_order_relaxed) == 0) {
    ++sleepers;
    pthread_cond_wait(&cond, &mtx);
    --sleepers;
  }
  if (autoreset) state.store(0, std::memory_order_seq_cst);
  pthread_mutex_unlock(&mtx);
}

}  // namespace pt
