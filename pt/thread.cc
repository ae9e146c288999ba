#include "pt/thread.h"

#include <unistd.h>

#include "pt/exception.h"
#include "pt/fatal.h"

namespace pt {

void* _threadproc(void* arg) {
  thread* t = static_cast<thread*>(arg);
  const bool detached = t->autofree != 0;
  // An autofree object is never written by its starter after creation, so
  // the thread stores its own id.
  if (detached) t->handle = pthread_self();

  exception* thrown = nullptr;
  try {
    t->execute();
  } catch (exception* e) {
    thrown = e;
  }

  try {
    t->cleanup();
  } catch (exception* e) {
    delete e;
  }
  t->finished.exchange(1);
  // detached was read before execute(): once finished is set, the owner of a
  // joinable object may destroy it, so nothing of it is touched from here on.
  if (detached) delete t;

  // Nothing above the thread procedure catches it: the process terminates,
  // but only after the object has been finished like any other.
  if (thrown != nullptr) throw thrown;
  return nullptr;
}

thread::thread(bool detached, size_t stackbytes)
    : handle(),
      autofree(detached ? 1 : 0),
      stacksize(stackbytes),
      started(0),
      signaled(0),
      finished(0),
      waited(0),
      wakesem(0) {}

thread::~thread() {
  // Nobody joined a started joinable thread: detach it, so that its resources
  // go when it ends. The destructor never waits.
  if (waited.exchange(1) == 0 && autofree == 0 && started.load() != 0) pthread_detach(handle);
}

void thread::set_startmask(const sigset_t& mask) {
  startmask = mask;
  hasstartmask = true;
}

void thread::start() {
  if (trystart() != 0) fatalerror(kErrThreadCreate, "pthread_create() failed");
}

int thread::trystart() {
  if (started.exchange(1) != 0) return 0;
  const bool detached = autofree != 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  int rc = stacksize != 0 ? pthread_attr_setstacksize(&attr, stacksize) : 0;
  if (rc == 0 && hasstartmask) rc = pthread_attr_setsigmask_np(&attr, &startmask);
  if (rc == 0 && detached) {
    // The new thread may already have deleted the object when the call
    // returns, so its id goes into a local and nothing of *this is written.
    pthread_t id;
    rc = pthread_create(&id, &attr, _threadproc, this);
  } else if (rc == 0) {
    rc = pthread_create(&handle, &attr, _threadproc, this);
  }
  pthread_attr_destroy(&attr);
  // No thread runs, so the object is still the caller's to touch.
  if (rc != 0) started.store(0);
  return rc;
}

void thread::signal() {
  // Posted once in the life of the thread, so only one waitsignal() returns
  // early; a looping body tests signaled on each pass.
  if (signaled.exchange(1) == 0) wakesem.post();
}

bool thread::waitsignal(int msecs) { return wakesem.wait(msecs); }

void thread::waitfor() {
  if (waited.exchange(1) != 0) return;
  if (iscurrent(handle)) fatalerror(kErrWaitforSelf, "Can not waitfor() on myself");
  if (autofree != 0) fatalerror(kErrWaitforAutofree, "Can not waitfor() on an autofree thread");
  if (started.load() == 0) return;  // no thread to join; handle is still 0
  pthread_join(handle, nullptr);
  handle = pthread_t();
}

void thread::cleanup() {}

void msleep(int msecs) {
  if (msecs > 0) usleep(static_cast<useconds_t>(msecs) * 1000);
}

bool iscurrent(pthread_t handle) { return pthread_equal(pthread_self(), handle) != 0; }

}  // namespace pt
