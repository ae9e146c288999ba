#include "events/call_thread_pool.h"

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "events/call_thread_limits.h"
#include "events/plugin_thread.h"
#include "pt/semaphore.h"
#include "pt/thread.h"

namespace {

// The maker only ever calls pthread_create, so a small stack keeps the
// 32-bit address space for the heap. The sanitizers keep large per-thread
// state (ThreadSanitizer's in static TLS, carved out of the stack): their
// builds give it the system's default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVID_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVID_SANITIZED_BUILD 1
#endif
#endif
#ifdef KORVID_SANITIZED_BUILD
constexpr size_t kMakerStackBytes = 0;
#else
constexpr size_t kMakerStackBytes = size_t{128} * 1024;
#endif

}  // namespace

struct CallThreadPool::Birth {
  explicit Birth(PluginThread* made) : thread(made) {}
  PluginThread* const thread;  // null: the maker ends
  Birth* next = nullptr;       // guarded by the pool's lock while queued
  int error = 0;               // written by the maker before it posts `started`
  pt::semaphore started{0};
};

// The pool's maker: starts every new call thread, so that each is a child of
// this thread and has its attributes; each starts with the signal mask of
// the thread that made the maker. It never calls a plugin and blocks every
// signal. Joinable: StopMaker ends and joins it.
class CallThreadPool::Maker : public pt::thread {
 public:
  // Made on the thread whose signal mask the call threads get.
  explicit Maker(CallThreadPool* owner) : pt::thread(false, kMakerStackBytes), pool(owner) {
    pthread_sigmask(SIG_BLOCK, nullptr, &callMask);
    sigset_t all;
    sigfillset(&all);
    set_startmask(all);
  }
  ~Maker() override { waitfor(); }

  // Under the pool's lock, once a birth is queued: counted once per birth,
  // so the maker wakes once for each.
  void Wake() { queued.post(); }

 protected:
  void execute() override {
    for (;;) {
      queued.wait();
      Birth* birth;
      {
        pt::mutexlock guard(pool->lock);
        birth = pool->births;
        pool->births = birth->next;
        if (pool->births == nullptr) pool->birthsTail = nullptr;
      }
      // The end comes after every birth queued before it.
      if (birth->thread == nullptr) return;
      // The starter waits on `started` and lets the birth go once it is
      // posted: nothing of it is touched after that.
      birth->thread->set_startmask(callMask);
      birth->error = birth->thread->trystart();
      birth->started.post();
    }
  }

 private:
  CallThreadPool* const pool;
  sigset_t callMask;  // set by the constructor, then read-only
  pt::semaphore queued{0};
};

CallThreadPool& CallThreadPool::Instance() {
  // Never deleted: call threads may still come back to it while the process
  // exits.
  static CallThreadPool* const pool =
      new CallThreadPool(CallThreadCap(kCallThreadBuildCap, ReadThreadLimits()));
  return *pool;
}

CallThreadPool::CallThreadPool(uint32_t most, int idleTime)
    : cap(most), share(CallThreadShare(most)), idleMillis(idleTime) {
  pt::mutexlock guard(lock);
  idle.reserve(cap);
}

void CallThreadPool::StartMaker() {
  {
    pt::mutexlock guard(lock);
    if (maker != nullptr && makerProcess == getpid()) return;
  }
  // A maker of a process this one was forked from is no thread here; its
  // object is left behind.
  Maker* made = new Maker(this);
  made->start();
  pt::mutexlock guard(lock);
  maker = made;
  makerProcess = getpid();
}

void CallThreadPool::StopMaker() {
  Maker* ending;
  Birth end(nullptr);
  {
    pt::mutexlock guard(lock);
    if (maker == nullptr || makerProcess != getpid()) return;
    ending = maker;
    maker = nullptr;
    Queue(&end);
    ending->Wake();
  }
  delete ending;  // joins it
}

PluginThread* CallThreadPool::Take(Kind kind, Refusal* refusal) {
  const bool counted = kind == Kind::kBroadcast;
  PluginThread* parked = nullptr;
  {
    pt::mutexlock guard(lock);
    if (counted && broadcasts >= cap) {
      *refusal = Refusal::kAtCap;
      return nullptr;
    }
    // Counted before a new thread exists, so that concurrent starters never
    // make more than cap broadcast calls between them.
    if (counted) ++broadcasts;
    ++busy;
    if (!idle.empty()) {
      parked = idle.back();
      idle.pop_back();
    } else {
      ++threads;
    }
  }
  *refusal = Refusal::kNone;
  if (parked != nullptr) {
    // The thread is the caller's now. Written outside the lock: its line is
    // in another processor's cache, and the lock is on every call's path.
    parked->call.broadcast = counted;
    return parked;
  }
  PluginThread* made = new (std::nothrow) PluginThread(this);
  if (made == nullptr) {
    pt::mutexlock guard(lock);
    --threads;
    --busy;
    if (counted) --broadcasts;
    *refusal = Refusal::kNoMemory;
    return nullptr;
  }
  made->call.broadcast = counted;
  return made;
}

int CallThreadPool::Launch(PluginThread* thread) {
  if (thread->get_started()) {
    thread->Hand();
    return 0;
  }
  // A new thread finds its call when it starts. The maker starts it; when
  // none runs here, the starter does.
  Birth birth(thread);
  bool queued = false;
  {
    // Queued and woken under the lock: StopMaker queues the maker's end
    // behind this birth, so the maker lives until it has answered, and
    // nothing of it is touched after the lock is let go.
    pt::mutexlock guard(lock);
    if (maker != nullptr && makerProcess == getpid()) {
      Queue(&birth);
      maker->Wake();
      queued = true;
    }
  }
  int error;
  if (queued) {
    birth.started.wait();
    error = birth.error;
  } else {
    error = thread->trystart();
  }
  if (error != 0) {
    {
      pt::mutexlock guard(lock);
      Untake(thread);
      --threads;
    }
    delete thread;
  }
  return error;
}

bool CallThreadPool::Park(PluginThread* thread) {
  pt::mutexlock guard(lock);
  Untake(thread);
  // The list holds cap threads without allocating (reserved at
  // construction). Only calls outside the cap (start-up and post-load calls
  // beside cap broadcasts) make more threads than that, and those end.
  if (idle.size() >= cap) {
    --threads;
    return false;
  }
  idle.push_back(thread);
  return true;
}

bool CallThreadPool::Retire(PluginThread* thread) {
  pt::mutexlock guard(lock);
  auto parked = std::find(idle.begin(), idle.end(), thread);
  if (parked == idle.end()) return false;
  idle.erase(parked);
  --threads;
  return true;
}

void CallThreadPool::EndIdleThreads() {
  std::vector<PluginThread*> ending;
  ending.reserve(cap);  // so that nothing is allocated under the lock
  {
    pt::mutexlock guard(lock);
    ending.assign(idle.begin(), idle.end());
    idle.clear();
    threads -= static_cast<uint32_t>(ending.size());
  }
  for (PluginThread* thread : ending) thread->End();
}

uint32_t CallThreadPool::InFlight() {
  pt::mutexlock guard(lock);
  return busy;
}

uint32_t CallThreadPool::Broadcasts() {
  pt::mutexlock guard(lock);
  return broadcasts;
}

uint32_t CallThreadPool::Threads() {
  pt::mutexlock guard(lock);
  return threads;
}

void CallThreadPool::Untake(PluginThread* thread) {
  --busy;
  if (thread->call.broadcast) --broadcasts;
}

void CallThreadPool::Queue(Birth* birth) {
  if (birthsTail != nullptr) {
    birthsTail->next = birth;
  } else {
    births = birth;
  }
  birthsTail = birth;
}
