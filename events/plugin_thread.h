// PluginThread: a call thread. It makes one call into a plugin at a time (a
// Read call or the post-load IOCTL call) apart from the thread that asked for
// it, and between calls waits, idle, in the process's CallThreadPool
// (events/call_thread_pool.h). After the pool's idle time without a call it
// ends and deletes itself (autofree). Its stack is
// kCallThreadStackBytes (events/call_thread_limits.h).
//
// One call: the starter enters the row's call gate (a broadcast Read call
// also takes one of the plugin's share), copies the payload, takes a thread
// from the pool, writes the call into it (NextCall) and hands it over
// (CallThreadPool::Launch), never to touch it again. The thread then owns the
// call's copies: it registers its thread slot (a Read call with a non-zero
// handle), calls the plugin, removes the slot, frees the payload copy, leaves
// the gate and parks itself in the pool.
//
// A new thread is started by the pool's maker thread, so it begins with the
// maker's attributes (the core's scheduling, CPU affinity and signal mask),
// not those of whoever posted. A later call on the same thread finds it as
// the last call left it.
#ifndef KORVID_EVENTS_PLUGIN_THREAD_H_
#define KORVID_EVENTS_PLUGIN_THREAD_H_

#include <atomic>
#include <optional>

#include "core/plugin_interface.h"
#include "events/call_records.h"
#include "events/thread_slot.h"
#include "pt/thread.h"
#include "pt/timedsem.h"

class CallThreadPool;
class Core;
struct PluginEntry;

// Everything one call needs, owned by the thread that makes it.
struct PluginCall {
  Core* core = nullptr;              // not owned
  PluginEntry* row = nullptr;        // not owned; its gate was entered for this call
  KorvidEntryPoint entry = nullptr;  // null: no call; the thread ends
  CallRequest request;               // the body goes to the plugin
  CallReply reply;
  // Kept apart from the request, which the plugin may scribble over.
  void* payloadCopy = nullptr;  // owned; the Read call's payload block
  // A broadcast Read: the code, source, handle and length of the event as it
  // was posted (its other fields stay zero), which a crash report names.
  // delivers is false for the calls that deliver no event.
  EventRecord event{};
  bool delivers = false;
  // A broadcast Read call: counted against the pool's cap and the row's
  // share. Set by CallThreadPool::Take.
  bool broadcast = false;
};

class PluginThread : public pt::thread {
 public:
  explicit PluginThread(CallThreadPool* pool);
  ~PluginThread() override;

  // The call this thread makes next. Only its starter writes it, between
  // CallThreadPool::Take() and Launch(): the thread is new or idle then, and
  // the hand-over (thread creation, or the post of `handed`) orders the
  // writes before the thread's reads.
  PluginCall& NextCall() { return call; }

 protected:
  void execute() override;

 private:
  friend class CallThreadPool;
  // The pool's: wakes an idle thread for the call written into it, or for
  // no call at all (End), which ends it.
  void Hand();
  void End();
  // Makes the call in `call`, then releases what it owns.
  void RunCall();
  // Parked, after its call: true once a call (or the end) has been handed
  // over; false when none came within the pool's idle time.
  bool AwaitHandOver();

  // Set by the constructor, then read-only.
  CallThreadPool* const pool;  // not owned; lives for the process
  // Handed over as NextCall() says; afterwards this thread's alone.
  PluginCall call;
  // The hand-over. A parked thread first spins for a short while, so that a
  // call that follows soon (a burst of broadcasts) costs no system call on
  // either side, then sleeps on `handed`:
  //   state      set by                     the starter's Hand()
  //   kSpinning  the thread, when it parks  exchange to kHanded; no post
  //   kSleeping  the thread, after spinning exchange to kHanded; post handed
  //   kHanded    Hand(); the thread resets it to kSpinning when it parks
  // Sequentially consistent: the exchange publishes the call written before
  // it, and the thread's exchange from kSpinning to kSleeping and the
  // starter's exchange to kHanded see each other in one order, so exactly one
  // of them knows that `handed` must be posted.
  static constexpr int kSpinning = 0;
  static constexpr int kSleeping = 1;
  static constexpr int kHanded = 2;
  std::atomic<int> state{kHanded};
  pt::timedsem handed;
  // This thread's slot while it runs a Read call with a non-zero handle,
  // made afresh for each such call (no allocation). This thread only.
  std::optional<ThreadSlot> slot;
};

#endif  // KORVID_EVENTS_PLUGIN_THREAD_H_
