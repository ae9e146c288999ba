// pt::thread: the base of every thread of the core.
//
// A joinable thread (autofree false) belongs to the code that created it,
// which deletes it; subclasses whose thread may still run when the object is
// destroyed call waitfor() first in their own destructor. An autofree thread
// is created detached and deletes its own object after cleanup(); no other
// code may touch it after start().
//
// Flags change once, 0 -> 1, by atomic exchange (the old value tells who was
// first), and are read with plain atomic loads (started alone goes back to 0,
// when trystart() could not create the thread):
//   started   start() ran            signaled  signal() ran
//   finished  execute() and cleanup() returned
//   waited    waitfor() or the destructor claimed the join
//
// States: created -start()-> running -execute returns-> cleaning up
//   -cleanup returns-> finished -> (autofree) deleted by itself,
//   (joinable) joined by waitfor() and destroyed by its owner.
#ifndef KORVID_PT_THREAD_H_
#define KORVID_PT_THREAD_H_

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#include <atomic>

#include "pt/timedsem.h"
#include "pt/unknown.h"

namespace pt {

void* _threadproc(void* arg);

class thread : public unknown {
 public:
  // stacksize: bytes of the thread's stack; 0 leaves the system's default.
  explicit thread(bool autofree, size_t stacksize = 0);
  // Detaches a started joinable thread that nobody joined; never waits.
  ~thread() override;
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  // The signal mask the thread starts with, instead of its creator's (which
  // a new thread otherwise inherits). Call before start().
  void set_startmask(const sigset_t& mask);

  // Creates the POSIX thread (detached when autofree); later calls do nothing.
  // Failure is the fatal error 0xC0028 "pthread_create() failed".
  void start();
  // The same, for threads whose creation may fail without ending the process
  // (the core's call threads): 0 once the thread runs, or the error of
  // pthread_create (or of the stack size). On an error nothing started: the
  // object still belongs to the caller, also when autofree, and may be
  // deleted or started again. A second call after a success returns 0.
  [[nodiscard]] int trystart();
  // Asks the thread to stop: sets signaled and, the first time only, posts
  // wakesem, so exactly one waitsignal() returns early.
  void signal();
  // Joins the thread; only the first call acts. Fatal from the thread itself
  // (0xC002F) or on an autofree thread (0xC0030). Returns at once on a thread
  // that was never started.
  void waitfor();

  bool get_signaled() const { return signaled.load() != 0; }
  bool get_finished() const { return finished.load() != 0; }
  bool get_started() const { return started.load() != 0; }
  pthread_t get_id() const { return handle; }

 protected:
  // The thread's body; runs once on the new thread.
  virtual void execute() = 0;
  // Runs after execute() on the same thread; the base does nothing.
  virtual void cleanup();
  // Waits up to msecs on wakesem (negative: no limit); true when woken by signal().
  bool waitsignal(int msecs);

  // Set by start() for a joinable thread, by the thread itself for an autofree
  // one (before execute()); 0 until known and again after waitfor().
  pthread_t handle;
  // Set by the constructor, never changed.
  const int autofree;
  const size_t stacksize;
  // Set before start(), then read-only.
  bool hasstartmask = false;
  sigset_t startmask{};
  std::atomic<int> started;
  std::atomic<int> signaled;
  std::atomic<int> finished;
  std::atomic<int> waited;
  timedsem wakesem;

  friend void* _threadproc(void* arg);
};

// Sleeps msecs milliseconds (msecs x 1000 microseconds).
void msleep(int msecs);
// True when the calling thread is the one given (compared with pthread_equal).
bool iscurrent(pthread_t handle);

}  // namespace pt

#endif  // KORVID_PT_THREAD_H_
