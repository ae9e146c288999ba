// pt::semaphore: an unnamed, process-private POSIX semaphore. Any failure is
// the fatal error 0xC0029 "Semaphore failed"; an interrupted wait is retried.
#ifndef KORVID_PT_SEMAPHORE_H_
#define KORVID_PT_SEMAPHORE_H_

#include <semaphore.h>

#include "pt/unknown.h"

namespace pt {

class semaphore : public unknown {
 public:
  explicit semaphore(int initvalue);
  ~semaphore() override;
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  void wait();  // blocking decrement
  void post();  // increment

 private:
  sem_t handle;
};

}  // namespace pt

#endif  // KORVID_PT_SEMAPHORE_H_
