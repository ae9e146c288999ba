#include "events/call_thread_pool.h"

#include <algorithm>
#include <new>

#include "events/call_thread_limits.h"
#include "events/plugin_thread.h"

CallThreadPool& CallThreadPool::Instance() {
  // Never deleted: call threads may still come back to it while the process
  // exits.
  static CallThreadPool* const pool =
      new CallThreadPool(CallThreadCap(kCallThreadBuildCap, ReadThreadLimits()));
  return *pool;
}

CallThreadPool::CallThreadPool(uint32_t most, int idleTime) : cap(most), idleMillis(idleTime) {
  pt::mutexlock guard(lock);
  idle.reserve(cap);
}

PluginThread* CallThreadPool::Take(Refusal* refusal) {
  {
    pt::mutexlock guard(lock);
    if (!idle.empty()) {
      PluginThread* parked = idle.back();
      idle.pop_back();
      ++busy;
      *refusal = Refusal::kNone;
      return parked;
    }
    if (threads >= cap) {
      *refusal = Refusal::kAtCap;
      return nullptr;
    }
    // Counted before the thread exists, so that concurrent starters never
    // make more than cap between them.
    ++threads;
    ++busy;
  }
  PluginThread* made = new (std::nothrow) PluginThread(this);
  if (made == nullptr) {
    pt::mutexlock guard(lock);
    --threads;
    --busy;
    *refusal = Refusal::kNoMemory;
    return nullptr;
  }
  *refusal = Refusal::kNone;
  return made;
}

int CallThreadPool::Launch(PluginThread* thread) {
  if (thread->get_started()) {
    thread->Hand();
    return 0;
  }
  // A new thread finds its call when it starts.
  const int error = thread->trystart();
  if (error != 0) {
    delete thread;
    pt::mutexlock guard(lock);
    --threads;
    --busy;
  }
  return error;
}

void CallThreadPool::Park(PluginThread* thread) {
  pt::mutexlock guard(lock);
  --busy;
  // Within the capacity reserved: threads never exceed cap.
  idle.push_back(thread);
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

uint32_t CallThreadPool::Threads() {
  pt::mutexlock guard(lock);
  return threads;
}
