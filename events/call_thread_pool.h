// CallThreadPool: the call threads of the process, and the idle ones among
// them that wait for their next call.
//
// A call goes to the idle thread that was parked last (its stack is still in
// the cache), or to a new thread when none is idle; a thread makes one call
// at a time. A thread that stays idle for kIdleMillis ends. Broadcast Read
// calls are capped: never more than Cap() of them are in flight. A call of
// the other kind (the start-up Read and post-load IOCTL calls, one of each
// per plugin at most) is outside the cap and always gets a thread when one
// can be had. (Each plugin's share of the cap is counted in its row,
// core/plugin_entry.h.)
//
//   state    entered by                          counted in
//   busy     Take() (idle or new), Launch()      threads, busy (broadcasts)
//   idle     Park(), once its call has returned  threads, the idle list
//   ended    Retire() after the idle time,       (nothing)
//            EndIdleThreads(), or Park() with
//            Cap() threads idle already
//
// New threads are started by the pool's maker, a thread of its own that the
// core starts on its main thread in Start (StartMaker), before any plugin
// runs, and ends in Stop (StopMaker). A thread inherits its creator's
// scheduling policy and priority, nice value, CPU affinity and more: made by
// the maker, every call thread has the core's own, whoever asked for the
// call. Its signal mask is the one of the thread that started the maker (the
// maker itself blocks every signal, so that none meant for the process is
// delivered to a thread that never looks at it). Without a maker (no core
// runs, or in a child forked from the process, where the maker is gone) the
// starter starts the thread itself.
//
// One pool per process, made on first use and never destroyed: a call thread
// may outlive the Core it made a call for (a call the stop gave up waiting
// for), and it comes back here when that call returns. Any thread.
#ifndef KORVID_EVENTS_CALL_THREAD_POOL_H_
#define KORVID_EVENTS_CALL_THREAD_POOL_H_

#include <stdint.h>
#include <sys/types.h>

#include <vector>

#include "pt/mutex.h"
#include "pt/thread_annotations.h"

class PluginThread;

// On cache lines of its own: its lock is taken twice for every call, by the
// starter and by the call thread, and a neighbour on the same line (made
// first by the main thread, the pool sits among the core's own allocations)
// cost a broadcast Read call a microsecond in the 32-bit build.
class alignas(64) CallThreadPool {
 public:
  // How long an idle thread waits for a call before it ends.
  static constexpr int kIdleMillis = 5000;

  // The pool of this process; the first call makes it (and may throw
  // std::bad_alloc then).
  static CallThreadPool& Instance();

  // At most cap broadcast calls in flight; idle threads end after idleTime
  // milliseconds (tests shorten it). Made with new and never destroyed.
  explicit CallThreadPool(uint32_t cap, int idleTime = kIdleMillis);
  ~CallThreadPool() = delete;
  CallThreadPool(const CallThreadPool&) = delete;
  CallThreadPool& operator=(const CallThreadPool&) = delete;

  // What a call counts against: a broadcast Read call counts against the
  // cap; a start-up Read or post-load IOCTL call does not.
  enum class Kind { kBroadcast, kOnce };
  enum class Refusal { kNone, kAtCap, kNoMemory };
  // A thread for one call: the idle one parked last, or a new one, not yet
  // started, when none is idle. Null when the call is a broadcast and Cap()
  // broadcasts are in flight, or when there is no memory for a new thread
  // (*refusal says which). The caller writes the call into the thread
  // (PluginThread::NextCall) and then hands it over with Launch().
  PluginThread* Take(Kind kind, Refusal* refusal) PT_EXCLUDES(lock);
  // Hands over the call written into a thread from Take(). 0 once the thread
  // has it; else the error of pthread_create for a new thread, which is then
  // gone again and its call not made (the caller still owns the call's
  // payload copy and gate). A new thread is started by the maker, and this
  // waits until it has been.
  [[nodiscard]] int Launch(PluginThread* thread) PT_EXCLUDES(lock);

  // Starts the maker, a child of the calling thread, unless one runs; every
  // new call thread starts with the calling thread's signal mask. Failing to
  // create it is a fatal error, as for every thread of the core's own.
  void StartMaker() PT_EXCLUDES(lock);
  // Ends the maker once it has started the threads asked of it so far, and
  // joins it; threads asked for later are started by their starters. Does
  // nothing when none runs.
  void StopMaker() PT_EXCLUDES(lock);

  // The call thread itself, once its call has returned: back on the idle
  // list. False when the list already holds Cap() threads: the thread is
  // out of the pool then, and ends.
  [[nodiscard]] bool Park(PluginThread* thread) PT_EXCLUDES(lock);
  // The call thread itself, after kIdleMillis parked without a call. True
  // when it was still idle: it is out of the pool and ends. False when a
  // starter took it meanwhile: its call is on the way.
  [[nodiscard]] bool Retire(PluginThread* thread) PT_EXCLUDES(lock);
  // Ends every idle thread now (they leave on their own, at once). Threads in
  // a call are not touched.
  void EndIdleThreads() PT_EXCLUDES(lock);

  uint32_t Cap() const { return cap; }
  // The broadcast calls one plugin may have in flight (CallThreadShare).
  uint32_t Share() const { return share; }
  int IdleMillis() const { return idleMillis; }
  uint32_t InFlight() PT_EXCLUDES(lock);    // calls handed out and not yet returned
  uint32_t Broadcasts() PT_EXCLUDES(lock);  // the broadcast calls among them
  uint32_t Threads() PT_EXCLUDES(lock);     // busy and idle threads

 private:
  class Maker;
  // One new thread for the maker to start; lives on the starter's stack
  // until the maker has answered.
  struct Birth;

  // Set at construction, then read-only.
  const uint32_t cap;
  const uint32_t share;
  const int idleMillis;

  // Guards the counts, the idle list, the maker and the births waiting for it.
  // A leaf: nothing else is locked while it is held, and no plugin is called.
  pt::mutex lock;
  // Invariant: threads == busy + idle.size(); broadcasts <= busy, and
  // broadcasts <= cap; idle.size() <= cap.
  uint32_t threads PT_GUARDED_BY(lock) = 0;
  uint32_t busy PT_GUARDED_BY(lock) = 0;
  uint32_t broadcasts PT_GUARDED_BY(lock) = 0;
  // Parked threads, the one parked last at the back. Reserved to cap at
  // construction, so parking never allocates.
  std::vector<PluginThread*> idle PT_GUARDED_BY(lock);
  // The maker while one runs, and the process it runs in.
  Maker* maker PT_GUARDED_BY(lock) = nullptr;
  pid_t makerProcess PT_GUARDED_BY(lock) = 0;
  // Births the maker has not yet taken, in the order they came.
  Birth* births PT_GUARDED_BY(lock) = nullptr;
  Birth* birthsTail PT_GUARDED_BY(lock) = nullptr;

  // Under lock: gives back the counts of a call that was taken but not made.
  void Untake(PluginThread* thread) PT_REQUIRES(lock);
  // Under lock: queues a birth for the maker (a null thread ends it).
  void Queue(Birth* birth) PT_REQUIRES(lock);
};

#endif  // KORVID_EVENTS_CALL_THREAD_POOL_H_
