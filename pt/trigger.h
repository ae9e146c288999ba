// pt::trigger: an event flag. post() sets it and wakes; wait() waits until it
// is set. An auto-reset trigger is cleared by the wait() it releases (several
// posts before a wait give one wake-up, and a post wakes one waiter); a
// manual-reset trigger stays set and lets every waiter through.
//
//   state  | post()                   | wait()
//   clear  | set; wake one (auto) or  | block until set
//          | all (manual)             |
//   set    | stays set                | return; auto-reset clears it
//
// Cost: a post that finds the flag already set returns without taking the
// lock, and a post signals the condition only when a waiter sleeps on it, so
// a stream of posts to a busy waiter costs one locked post per wake-up.
//
// Creation failure is the fatal error 0xC0029 "Trigger failed".
#ifndef KORVID_PT_TRIGGER_H_
#define KORVID_PT_TRIGGER_H_

#include <pthread.h>

#include <atomic>

namespace pt {

class trigger {
 public:
  trigger(bool autoreset, bool state);
  ~trigger();
  trigger(const trigger&) = delete;
  trigger& operator=(const trigger&) = delete;

  void post();
  // post() for a poster that published its data under a mutex it has just
  // released, to a waiter that takes that same mutex after every wait()
  // returns. The check of the flag is then a plain acquire load instead of a
  // read-modify-write: if the waiter's clear came before the poster's
  // locked section, the mutex orders the clear before the load, so the load
  // sees it (or a later set, whose wake-up is still to come); if it came
  // after, the waiter's next locked section sees the data. Under any other
  // protocol, use post().
  void post_after_unlock();
  void wait();

 private:
  void set_and_wake();

  pthread_mutex_t mtx;
  pthread_cond_t cond;
  // 0 clear, 1 set. Written only under mtx; post() also reads it without
  // the lock (see trigger.cc for why that is safe).
  std::atomic<int> state;
  int sleepers = 0;  // threads inside pthread_cond_wait; guarded by mtx
  const bool autoreset;
};

}  // namespace pt

#endif  // KORVID_PT_TRIGGER_H_
