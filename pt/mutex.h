// pt::mutex and pt::mutexlock: a plain POSIX mutex (default attributes: not
// recursive, not error-checking) and its scope-bound lock. Results of the
// POSIX calls are not checked.
#ifndef KORVID_PT_MUTEX_H_
#define KORVID_PT_MUTEX_H_

#include <pthread.h>

#include "pt/thread_annotations.h"

namespace pt {

class PT_CAPABILITY("mutex") mutex {
 public:
  mutex() { pthread_mutex_init(&m_, nullptr); }
  ~mutex() { pthread_mutex_destroy(&m_); }
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() PT_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() PT_RELEASE() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// Locks on construction, unlocks on destruction (also when an exception passes).
class PT_SCOPED_CAPABILITY mutexlock {
 public:
  explicit mutexlock(mutex& m) PT_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~mutexlock() PT_RELEASE() { m_.unlock(); }
  mutexlock(const mutexlock&) = delete;
  mutexlock& operator=(const mutexlock&) = delete;

 private:
  mutex& m_;
};

}  // namespace pt

#endif  // KORVID_PT_MUTEX_H_
