// CallThreadPool: the call threads of the process, and the idle ones among
// them that wait for their next call.
//
// A call goes to the idle thread that was parked last (its stack is still in
// the cache), or to a new thread when none is idle; a thread makes one call
// at a time. A thread that stays idle for kIdleMillis ends. There are never
// more than Cap() threads, so never more than Cap() calls in flight.
//
//   state    entered by                          counted in
//   busy     Take() (idle or new), Launch()      threads, busy
//   idle     Park(), once its call has returned  threads, the idle list
//   ended    Retire() after the idle time,       (nothing)
//            or EndIdleThreads()
//
// One pool per process, made on first use and never destroyed: a call thread
// may outlive the Core it made a call for (a call the stop gave up waiting
// for), and it comes back here when that call returns. Any thread.
#ifndef KORVID_EVENTS_CALL_THREAD_POOL_H_
#define KORVID_EVENTS_CALL_THREAD_POOL_H_

#include <stdint.h>

#include <vector>

#include "pt/mutex.h"
#include "pt/thread_annotations.h"

class PluginThread;

class CallThreadPool {
 public:
  // How long an idle thread waits for a call before it ends.
  static constexpr int kIdleMillis = 5000;

  // The pool of this process; the first call makes it (and may throw
  // std::bad_alloc then).
  static CallThreadPool& Instance();

  // At most cap threads; idle ones end after idleTime milliseconds (tests
  // shorten it). Made with new and never destroyed.
  explicit CallThreadPool(uint32_t cap, int idleTime = kIdleMillis);
  ~CallThreadPool() = delete;
  CallThreadPool(const CallThreadPool&) = delete;
  CallThreadPool& operator=(const CallThreadPool&) = delete;

  enum class Refusal { kNone, kAtCap, kNoMemory };
  // A thread for one call: the idle one parked last, or a new one, not yet
  // started, when none is idle. Null when Cap() calls are in flight, or when
  // there is no memory for a new thread (*refusal says which). The caller
  // writes the call into the thread (PluginThread::NextCall) and then hands
  // it over with Launch().
  PluginThread* Take(Refusal* refusal) PT_EXCLUDES(lock);
  // Hands over the call written into a thread from Take(). 0 once the thread
  // has it; else the error of pthread_create for a new thread, which is then
  // gone again and its call not made (the caller still owns the call's
  // payload copy and gate).
  [[nodiscard]] int Launch(PluginThread* thread) PT_EXCLUDES(lock);

  // The call thread itself, once its call has returned: back on the idle list.
  void Park(PluginThread* thread) PT_EXCLUDES(lock);
  // The call thread itself, after kIdleMillis parked without a call. True
  // when it was still idle: it is out of the pool and ends. False when a
  // starter took it meanwhile: its call is on the way.
  [[nodiscard]] bool Retire(PluginThread* thread) PT_EXCLUDES(lock);
  // Ends every idle thread now (they leave on their own, at once). Threads in
  // a call are not touched.
  void EndIdleThreads() PT_EXCLUDES(lock);

  uint32_t Cap() const { return cap; }
  int IdleMillis() const { return idleMillis; }
  uint32_t InFlight() PT_EXCLUDES(lock);  // calls handed out and not yet returned
  uint32_t Threads() PT_EXCLUDES(lock);   // busy and idle threads

 private:
  // Set at construction, then read-only.
  const uint32_t cap;
  const int idleMillis;

  // Guards the counts and the idle list. A leaf: nothing else is locked
  // while it is held, and no plugin is called.
  pt::mutex lock;
  // Invariant: threads == busy + idle.size() <= cap.
  uint32_t threads PT_GUARDED_BY(lock) = 0;
  uint32_t busy PT_GUARDED_BY(lock) = 0;
  // Parked threads, the one parked last at the back. Reserved to cap at
  // construction, so parking never allocates.
  std::vector<PluginThread*> idle PT_GUARDED_BY(lock);
};

#endif  // KORVID_EVENTS_CALL_THREAD_POOL_H_
