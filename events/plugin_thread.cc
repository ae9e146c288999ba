#include "events/plugin_thread.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <wx/log.h>
#include <wx/string.h>

#include "core/core.h"
#include "core/plugin_call_mark.h"
#include "core/plugin_entry.h"
#include "events/allocation_backoff.h"
#include "events/any_thread_log.h"
#include "events/call_thread_limits.h"
#include "events/call_thread_pool.h"
#include "pt/clock.h"
#include "pt/signal_stack.h"

namespace {

thread_local ThreadSlot* currentSlot = nullptr;

// How long a parked call thread spins before it sleeps: long enough to take
// the next call of a burst without a system call on either side, short
// enough to cost nothing worth measuring when no call follows.
constexpr int64_t kSpinMicros = 20;

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadSlot* CurrentThreadSlot() { return currentSlot; }

PluginThread::PluginThread(CallThreadPool* owner)
    : pt::thread(true, kCallThreadStackBytes), pool(owner), handed(0) {}

PluginThread::~PluginThread() = default;

void PluginThread::execute() {
  // A Read or IOCTL call that runs this thread out of stack is still
  // reported by the crash handler, which needs a stack to run on. It takes
  // its bytes from the top of this thread's stack (kCallThreadStackBytes
  // leaves room for it beside what a call may use).
  const pt::signal_stack signalStack;
  // A null entry point: the pool ended this thread instead of handing it a
  // call.
  while (call.entry != nullptr) {
    RunCall();
    state.store(kSpinning);
    if (!pool->Park(this)) return;
    if (!AwaitHandOver()) {
      if (pool->Retire(this)) return;
      // A starter took this thread just before the time-out; its call is on
      // the way.
      handed.wait(-1);
    }
  }
}

bool PluginThread::AwaitHandOver() {
  const int64_t until = pt::MonotonicMicros() + kSpinMicros;
  for (int spins = 1;; ++spins) {
    if (state.load() == kHanded) return true;
    CpuRelax();
    if (spins % 64 == 0 && pt::MonotonicMicros() >= until) break;
  }
  // From here the starter posts: either it sees kSleeping, or this exchange
  // sees kHanded.
  if (state.exchange(kSleeping) == kHanded) return true;
  return handed.wait(pool->IdleMillis());
}

void PluginThread::Hand() {
  if (state.exchange(kHanded) == kSleeping) handed.post();
}

void PluginThread::End() {
  call.entry = nullptr;
  Hand();
}

void PluginThread::RunCall() {
  // From the thread's own copy: the plugin may change the request it gets.
  const bool slotted =
      call.request.operation == kOperationRead && call.request.body.read.handle != 0;
  if (slotted) {
    slot.emplace(get_id());
    call.core->AddThreadSlot(&*slot);
  }
  // The one place where a call thread enters a plugin; marked for a crash
  // report.
  CallMarked(call.entry, call.request.operation == kOperationRead ? "Read" : "IOCTL",
             &call.request.body, &call.reply.body, call.delivers ? &call.event : nullptr);
  if (slotted) {
    call.core->RemoveThreadSlot(&*slot);
    slot.reset();
  }
  free(call.payloadCopy);
  call.payloadCopy = nullptr;
  // Last touch of the core and the row: once the count drops, the stop may
  // unload the plugin and the core may go.
  if (call.broadcast) {
    call.row->calls.LeaveBroadcast();
  } else {
    call.row->calls.Leave();
  }
}

namespace {

enum class CallKind { kPostLoadIoctl, kStartupRead, kBroadcastRead };
enum class Failure { kShareTaken, kAtCap, kNoThread, kNoMemory };

const wxChar* CallName(CallKind kind) {
  switch (kind) {
    case CallKind::kPostLoadIoctl:
      return wxT("post-load IOCTL");
    case CallKind::kStartupRead:
      return wxT("start-up Read");
    case CallKind::kBroadcastRead:
      break;
  }
  return wxT("broadcast Read");
}

// Why a call could not be made, as its warning says it. A call refused for
// want of a thread names the plugin that holds the most broadcast calls:
// the one to look at, rarely the one whose call was refused. May throw
// std::bad_alloc.
wxString Why(Core* core, const PluginEntry& row, Failure failure, int error) {
  CallThreadPool& pool = CallThreadPool::Instance();
  switch (failure) {
    case Failure::kShareTaken:
      return wxString::Format(
          wxT("plugin %s holds %u of the %u calls in flight, as many as one plugin may hold"),
          row.fileName, row.calls.Broadcasts(), pool.Broadcasts());
    case Failure::kAtCap: {
      const PluginEntry* holder = nullptr;
      uint32_t most = 0;
      // Rows stay allocated until the Core is destroyed.
      for (const PluginEntry* other : core->Plugins()) {
        const uint32_t held = other->calls.Broadcasts();
        if (held > most) {
          most = held;
          holder = other;
        }
      }
      if (holder == nullptr) {
        // Held by calls into plugins of an earlier core, in a test.
        return wxString::Format(wxT("%u calls in flight, the most the core makes at once"),
                                pool.Cap());
      }
      return wxString::Format(
          wxT("plugin %s holds %u of the %u calls in flight, the most the core makes at once"),
          holder->fileName, most, pool.Cap());
    }
    case Failure::kNoThread: {
      char text[128];
      return wxString::Format(wxT("no thread could be created (%s)"),
                              strerror_r(error, text, sizeof text));
    }
    case Failure::kNoMemory:
      break;
  }
  return wxT("no memory");
}

// A broadcast Read call that was not made: rate-limited per plugin, since
// broadcasts may come in storms. Never throws: it is written on the poster's
// thread, inside the plugin's callback. The line is made only when it goes
// out; without memory for it, a fixed text goes out raw.
void WarnSkipped(Core* core, PluginEntry& row, Failure failure, int error) noexcept {
  row.figures.readsSkipped.fetch_add(1, std::memory_order_relaxed);
  row.broadcastSkips.LogWith(
      wxLOG_Warning,
      [&] {
        return wxString::Format(wxT("broadcast Read call to plugin %s skipped: %s"), row.fileName,
                                Why(core, row, failure, error));
      },
      "a call to a plugin was skipped (no memory for the details)");
}

// The post-load IOCTL and start-up Read calls come once per plugin: one that
// cannot be made now waits in its row for the scheduler to try it again.
std::atomic<int64_t>& DelayedSince(PluginEntry& row, CallKind kind) {
  return kind == CallKind::kPostLoadIoctl ? row.postLoadDelayedSince : row.startupReadDelayedSince;
}

void Delay(Core* core, PluginEntry& row, CallKind kind, Failure failure, int error) noexcept {
  std::atomic<int64_t>& since = DelayedSince(row, kind);
  if (since.load() != 0) return;  // warned at the first try
  // Never 0, which means "not delayed".
  since.store(std::max<int64_t>(pt::MonotonicMillis(), 1));
  core->CountDelayedCall(1);
  try {
    LogFromAnyThread(
        wxLOG_Warning,
        wxString::Format(wxT("%s call to plugin %s delayed: %s; it is tried again ")
                             wxT("until it is made"),
                         CallName(kind), row.fileName, Why(core, row, failure, error)));
  } catch (const std::bad_alloc&) {
    LogRawFromAnyThread(wxLOG_Warning,
                        "a call to a plugin was delayed (no memory for the details); it is tried "
                        "again until it is made");
  }
}

void MadeAfterDelay(Core* core, PluginEntry& row, CallKind kind) noexcept {
  std::atomic<int64_t>& since = DelayedSince(row, kind);
  const int64_t first = since.exchange(0);
  if (first == 0) return;
  core->CountDelayedCall(-1);
  try {
    LogFromAnyThread(wxLOG_Message,
                     wxString::Format(wxT("%s call to plugin %s made, %lld ms after its first try"),
                                      CallName(kind), row.fileName,
                                      static_cast<long long>(pt::MonotonicMillis() - first)));
  } catch (const std::bad_alloc&) {
    LogRawFromAnyThread(wxLOG_Message, "a delayed call to a plugin was made");
  }
}

enum class Started { kMade, kNothingToCall, kFailed };

// Hands one call, whose records are complete, to a call thread. A Read
// call's payload is copied here, on the starter's thread, so the poster may
// free its own as soon as this returns. A call that cannot be made leaves
// nothing behind (gate left, copy freed): a broadcast call is skipped with a
// warning, the other kinds are delayed. event: the broadcast the call
// delivers, or null.
Started StartCall(Core* core, PluginEntry& row, CallKind kind, KorvidEntryPoint entry,
                  const CallRequest& request, const CallReply& reply, const EventRecord* event,
                  PluginThread** thread) {
  if (entry == nullptr) return Started::kNothingToCall;
  const bool broadcast = kind == CallKind::kBroadcastRead;
  Failure failure = Failure::kNoMemory;
  int error = 0;
  void* copy = nullptr;
  try {
    CallThreadPool& pool = CallThreadPool::Instance();
    // The stop has closed the gate: no call.
    if (broadcast) {
      switch (row.calls.EnterBroadcast(pool.Share())) {
        case CallGate::Entry::kEntered:
          break;
        case CallGate::Entry::kClosed:
          return Started::kNothingToCall;
        case CallGate::Entry::kShareTaken:
          WarnSkipped(core, row, Failure::kShareTaken, 0);
          return Started::kFailed;
      }
    } else if (!row.calls.Enter()) {
      return Started::kNothingToCall;
    }
    const ReadRequest& read = request.body.read;
    const bool copies = request.operation == kOperationRead && read.payload != nullptr;
    // One byte for an empty payload keeps the pointer non-null, as the
    // poster's was.
    if (copies)
      copy = AllocateWithBackoff(PayloadCopyBackoff(), read.length != 0 ? read.length : 1);
    if (!copies || copy != nullptr) {
      if (copy != nullptr) memcpy(copy, read.payload, read.length);
      CallThreadPool::Refusal refusal;
      PluginThread* taken = pool.Take(
          broadcast ? CallThreadPool::Kind::kBroadcast : CallThreadPool::Kind::kOnce, &refusal);
      if (taken == nullptr) {
        failure = refusal == CallThreadPool::Refusal::kAtCap ? Failure::kAtCap : Failure::kNoMemory;
      } else {
        PluginCall& call = taken->NextCall();
        call.core = core;
        call.row = &row;
        call.entry = entry;
        call.request = request;
        call.reply = reply;
        call.payloadCopy = copy;
        if (copy != nullptr) call.request.body.read.payload = copy;
        call.delivers = event != nullptr;
        if (event != nullptr) {
          call.event.code = event->code;
          call.event.source = event->source;
          call.event.handle = event->handle;
          call.event.length = event->length;
        }
        error = pool.Launch(taken);
        if (error == 0) {
          *thread = taken;
          if (kind != CallKind::kPostLoadIoctl) {
            row.figures.readsMade.fetch_add(1, std::memory_order_relaxed);
          }
          if (!broadcast) MadeAfterDelay(core, row, kind);
          return Started::kMade;
        }
        failure = Failure::kNoThread;
      }
    }
  } catch (const std::bad_alloc&) {
    // Only the pool's first use allocates with a throwing new; the core
    // makes that use in Start, so this is for a Core that never started.
    // Nothing was entered then.
    if (broadcast) WarnSkipped(core, row, Failure::kNoMemory, 0);
    return Started::kFailed;
  }
  free(copy);
  if (broadcast) {
    row.calls.LeaveBroadcast();
    WarnSkipped(core, row, failure, error);
  } else {
    row.calls.Leave();
    Delay(core, row, kind, failure, error);
  }
  return Started::kFailed;
}

CallRequest NewRequest(uint32_t operation) {
  CallRequest request;
  memset(&request, 0, sizeof request);
  request.size = sizeof(CallRequest);
  request.version = KORVID_RECORD_VERSION;
  request.operation = operation;
  return request;
}

CallReply NewReply(uint32_t operation) {
  CallReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof(CallReply);
  reply.version = KORVID_RECORD_VERSION;
  reply.operation = operation;
  return reply;
}

// A Read call: ReadRequest {kind 0, onCallThread 1, length, payload, handle},
// ReadReply {20, 1, 0, 0, 0}.
void BuildRead(uint32_t length, void* payload, uint32_t handle, CallRequest* request,
               CallReply* reply) {
  *request = NewRequest(kOperationRead);
  ReadRequest& read = request->body.read;
  read.size = sizeof(ReadRequest);
  read.version = KORVID_RECORD_VERSION;
  read.kind = 0;
  read.onCallThread = 1;
  read.length = length;
  read.payload = payload;
  read.handle = handle;
  *reply = NewReply(kOperationRead);
  reply->body.read.size = sizeof(ReadReply);
  reply->body.read.version = KORVID_RECORD_VERSION;
}

}  // namespace

void Core::StartPostLoadIoctlCall(PluginEntry& row) {
  CallRequest request = NewRequest(kOperationIoctl);
  IoctlRequest& ioctl = request.body.ioctl;
  ioctl.size = sizeof(IoctlRequest);
  ioctl.version = KORVID_RECORD_VERSION;
  ioctl.kind = KORVID_IOCTL_POST_LOAD;
  // Kind 1 carries a bare RecordHeader {8, 1} and zero words where the
  // other kinds carry their BufferRecord.
  ioctl.buffer.size = sizeof(RecordHeader);
  ioctl.buffer.version = KORVID_RECORD_VERSION;
  CallReply reply = NewReply(kOperationIoctl);
  reply.body.ioctl = NewIoctlReply(KORVID_IOCTL_POST_LOAD);

  PluginThread* thread = nullptr;
  if (StartCall(this, row, CallKind::kPostLoadIoctl, row.IOCTL, request, reply, nullptr, &thread) ==
      Started::kMade) {
    row.postLoadThread = thread;  // recorded, never followed
  }
}

void Core::StartStartupReadCall(PluginEntry& row) {
  CallRequest request;
  CallReply reply;
  BuildRead(0, nullptr, 0, &request, &reply);
  PluginThread* thread = nullptr;
  if (StartCall(this, row, CallKind::kStartupRead, row.Read, request, reply, nullptr, &thread) ==
      Started::kMade) {
    row.startupReadThread.store(thread);  // recorded, never followed
  }
}

bool Core::StartBroadcastReadCall(PluginEntry& row, const EventRecord& event) {
  CallRequest request;
  CallReply reply;
  BuildRead(event.length, event.payload, event.handle, &request, &reply);
  PluginThread* thread = nullptr;
  return StartCall(this, row, CallKind::kBroadcastRead, row.Read, request, reply, &event,
                   &thread) != Started::kFailed;
}

void Core::RetryDelayedCalls() {
  if (delayedCalls.load() == 0) return;
  for (PluginEntry* row : Plugins()) {
    if (row->postLoadDelayedSince.load() != 0) StartPostLoadIoctlCall(*row);
    if (row->startupReadDelayedSince.load() != 0) StartStartupReadCall(*row);
  }
}

void Core::AddThreadSlot(ThreadSlot* slot) {
  {
    pt::mutexlock lock(slotLock);
    threadSlots.Insert(slot);
  }
  currentSlot = slot;
}

void Core::RemoveThreadSlot(ThreadSlot* slot) {
  currentSlot = nullptr;
  pt::mutexlock lock(slotLock);
  threadSlots.Remove(slot);
}

bool Core::HasThreadSlot(pthread_t thread) {
  pt::mutexlock lock(slotLock);
  for (const ThreadSlot& slot : threadSlots) {
    if (pthread_equal(slot.thread, thread) != 0) return true;
  }
  return false;
}
