// Pieces of the test host shared by its sources; not installed.
#ifndef KORVID_SDK_TESTHOST_TESTHOST_INTERNAL_H_
#define KORVID_SDK_TESTHOST_TESTHOST_INTERNAL_H_

#include <stdint.h>

#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "korvid_testhost.h"

namespace korvid {

// The entry point the host is calling on this thread, or null.
const char* CurrentEntryPoint();

// Prints `what` and aborts: the test host cannot go on safely.
[[noreturn]] void TestHostAbort(const char* what);

// The loopback of a TestHost: its dispatcher thread, the Read calls of
// broadcasts, blocked handles and thread slots. Every member is guarded by
// the host's mutex; functions named ...Locked are called with it held (the
// lock passed in may be released while they wait), the others without it.
class Loopback {
 public:
  explicit Loopback(TestHost* host);  // starts the dispatcher thread
  ~Loopback();                        // Stop(), then waits for the Read calls
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Routes a post that the test's answer accepted; returns its result.
  int32_t RouteLocked(std::unique_lock<std::mutex>& lock, const EventRecord& event);
  // A payload copy was freed: wakes the slot that waits on it.
  void RetiredLocked(void* copy);
  // A slot for the calling thread while the test's own Read call with a
  // handle runs (handle 0: no slot).
  void EnterSlot(uint32_t handle);
  void LeaveSlot(uint32_t handle);
  // Delivers what is queued, then ends the dispatcher; later queued posts are
  // refused. Idempotent.
  void Stop();
  bool IdleLocked() const { return queue_.empty() && !delivering_ && readCalls_ == 0; }
  // One line for each thing that keeps the loopback from being idle.
  void DescribeLocked(std::string* out) const;
  // Waits, up to 5 s, until no loopback Read call is inside `plugin`.
  void WaitForCallsLocked(std::unique_lock<std::mutex>& lock, const TestHost::Plugin* plugin);

 private:
  void Dispatch();
  void DeliverLocked(std::unique_lock<std::mutex>& lock, const EventRecord& event);
  int32_t QueueLocked(std::unique_lock<std::mutex>& lock, const EventRecord& event);
  void BroadcastLocked(const EventRecord& event);
  void StartReadCallLocked(TestHost::Plugin* plugin, const EventRecord& event);
  void ReapLocked();

  TestHost* const host_;
  std::deque<EventRecord> queue_;  // payload: the host's copy, with its one host hold
  // The event the dispatcher is delivering, and the plugin it is calling
  // (null between calls: the dispatcher is then busy but not in a plugin).
  bool delivering_ = false;
  EventRecord current_{};
  const TestHost::Plugin* deliveringTo_ = nullptr;
  uint32_t deliveringKind_ = 0;
  bool stopping_ = false;  // Stop began: queued posts are refused
  std::set<uint32_t> blocked_;
  // Threads in a Read call with a handle: the payload copy each posted last
  // that is not freed yet (null when none), and whether it waits for it.
  struct Slot {
    uint32_t handle = 0;
    void* last = nullptr;
    bool waiting = false;
  };
  std::map<std::thread::id, Slot> slots_;
  struct ReadThread {
    std::thread thread;
    const TestHost::Plugin* plugin = nullptr;
    uint32_t handle = 0;
    bool done = false;
  };
  std::list<ReadThread> readThreads_;
  int readCalls_ = 0;
  std::thread dispatcher_;  // started last in the constructor; joined by Stop
};

}  // namespace korvid

#endif  // KORVID_SDK_TESTHOST_TESTHOST_INTERNAL_H_
