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
// Creation failure is the fatal error 0xC0029 "Trigger failed".
#ifndef KORVID_PT_TRIGGER_H_
#define KORVID_PT_TRIGGER_H_

#include <pthread.h>

namespace pt {

class trigger {
 public:
  trigger(bool autoreset, bool state);
  ~trigger();
  trigger(const trigger&) = delete;
  trigger& operator=(const trigger&) = delete;

  void post();
  void wait();

 private:
  pthread_mutex_t mtx;
  pthread_cond_t cond;
  int state;  // 0 clear, 1 set; guarded by mtx
  bool autoreset;
};

}  // namespace pt

#endif  // KORVID_PT_TRIGGER_H_
