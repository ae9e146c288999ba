// The dispatcher thread and the delivery of queued events.
#include "events/event_handler_thread.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include <wx/log.h>
#include <wx/string.h>

#include "core/core.h"
#include "core/plugin_call_mark.h"
#include "core/plugin_index.h"
#include "events/any_thread_log.h"
#include "events/call_records.h"
#include "pt/clock.h"
#include "pt/signal_stack.h"

namespace {

// Lets a spinning thread yield the core's pipeline to its sibling.
inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

EventHandlerThread::EventHandlerThread(Core* owner) : pt::thread(false), core(owner) {}

EventHandlerThread::~EventHandlerThread() { waitfor(); }

void EventHandlerThread::execute() {
  // A plugin's Write that runs this thread out of stack is still reported
  // by the crash handler, which needs a stack to run on.
  const pt::signal_stack signalStack;
  // Tells the crash report, which looks at the calls of this thread from
  // any thread, when it runs on this one.
  core->delivery.BindWriter(gettid());
  // Events posted before the thread runs are already in the queue: it looks
  // before it first sleeps.
  EventQueue& queue = core->eventQueue;
  int64_t spin = kSpinMicros;
  while (!get_signaled()) {
    core->DispatchQueuedEvents(&signaled);
    if (SpinForEvents(queue, spin)) {
      spin = kSpinMicros;  // events come closer together than the spin
      continue;
    }
    // Posters wake the queue only once they see the announcement, so
    // nothing posted before it is missed and nothing after it sleeps
    // (EventQueue::Wake). The stop signals and then wakes the queue: read
    // after the announcement, the signal is seen here or the stop's wake
    // finds the announcement.
    if (!queue.PrepareToSleep()) continue;
    if (get_signaled()) {
      queue.Awake();
      break;
    }
    const int64_t asleep = pt::MonotonicMicros();
    queue.Sleep();
    // Events further apart than the spin: spinning only delays the sleep
    // (and, on a virtual machine, makes the wake-up after it slower), so
    // the next spin is shorter; one that came soon after restores it.
    spin = pt::MonotonicMicros() - asleep < kSpinMicros ? kSpinMicros : spin / 2;
  }
  // However the loop ended, the queue is closed before the thread ends.
  core->DeliverLastBatch();
}

bool EventHandlerThread::SpinForEvents(EventQueue& queue, int64_t micros) {
  // A burst seldom ends with the event the queue ran dry on: waiting a
  // little, awake, saves the poster the wake-up's system call and this
  // thread the sleep and the wake-up. A dispatcher that finds nothing for
  // that long sleeps, so an idle core never spins.
  const int64_t until = pt::MonotonicMicros() + micros;
  for (int round = 1;; ++round) {
    if (queue.Front() != nullptr || get_signaled()) return true;
    if (round % 64 == 0 && pt::MonotonicMicros() >= until) {
      if (!queue.Pending()) return false;
      // A poster has claimed a place and not yet written it (preempted, or
      // held up in the heap): wait for it without spinning.
      (void)queue.WaitFront();
      return true;
    }
    CpuRelax();
  }
}

void EventHandlerThread::cleanup() {}

namespace {

constexpr size_t kEventBlockOffset = offsetof(EventRecord, length);
constexpr size_t kEventBlockSize = sizeof(EventRecord) - kEventBlockOffset;

// Calls the entry point, published for the stop's watchdog, which names a
// call that does not return; true when the reply keeps the payload. The
// mark names the record delivered, which stays in the queue, unchanged,
// until the delivery is over.
template <typename Request, typename Reply>
bool Call(CallInProgress& current, const PluginEntry& row, const char* call, KorvidEntryPoint entry,
          const EventRecord& record, Request* request, Reply* reply) {
  current.Enter(&row, call);
  const PluginCallMark mark(entry, call, &record);  // for a crash report
  entry(request, reply);
  current.Leave();
  return reply->keep != 0;
}

bool DeliverWrite(CallInProgress& current, PluginEntry& row, const EventRecord& record) {
  WriteRequest request;
  request.size = sizeof(WriteRequest);
  request.version = KORVID_RECORD_VERSION;
  request.kind = 0;
  request.onCallThread = 0;
  memset(request.reserved13, 0, sizeof request.reserved13);
  // From `length` on the request repeats the record, 8 bytes further on (the
  // plugin header asserts the shift), so one copy fills the event's fields.
  memcpy(reinterpret_cast<char*>(&request) + offsetof(WriteRequest, length),
         reinterpret_cast<const char*>(&record) + kEventBlockOffset, kEventBlockSize);
  // In 64-bit builds the padding between length and payload holds the
  // queue's ready word (events/event_queue.cc); the plugin finds zeros there.
  constexpr size_t kGapOffset = offsetof(WriteRequest, length) + sizeof(uint32_t);
  constexpr size_t kGap = offsetof(WriteRequest, payload) - kGapOffset;
  if (kGap != 0) memset(reinterpret_cast<char*>(&request) + kGapOffset, 0, kGap);
  WriteReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof(WriteReply);
  reply.version = KORVID_RECORD_VERSION;
  return Call(current, row, "Write", row.Write, record, &request, &reply);
}

bool DeliverIoctl(CallInProgress& current, PluginEntry& row, const EventRecord& record,
                  uint32_t kind) {
  IoctlRequest request;
  memset(&request, 0, sizeof request);
  request.size = sizeof(IoctlRequest);
  request.version = KORVID_RECORD_VERSION;
  request.kind = kind;
  request.buffer.size = sizeof(BufferRecord);
  request.buffer.version = KORVID_RECORD_VERSION;
  request.buffer.length = record.length;
  request.buffer.data = record.payload;
  IoctlReply reply = NewIoctlReply(kind);
  return Call(current, row, "IOCTL", row.IOCTL, record, &request, &reply);
}

// The plugin keeps a copy that no record says it holds, so its release will
// find nothing and the copy is never freed: a leak under memory exhaustion,
// never a copy freed while a plugin may still read it. Said at most once per
// interval for each plugin.
void WarnUnrecordedKeep(PluginEntry& row) {
  row.unrecordedKeeps.LogWith(
      wxLOG_Warning,
      [&row] {
        return wxString::Format(wxT("plugin %s keeps a payload copy that the core had no memory "
                                    "to record; that copy will never be freed"),
                                row.fileName);
      },
      "a plugin keeps a payload copy that the core had no memory to record; that copy will "
      "never be freed");
}

// How a queued record reaches a row, if at all.
enum class Route { kNone, kWrite, kRouteOthers, kRouteAll };

// The nine class bits of an event's flags.
constexpr uint32_t kClassBits = 0xFFu | KORVID_CLASS_400;

// KorvidMatches, looking only at the class bits the event carries (mostly
// one) instead of all nine.
bool Matches(const PluginInfo& info, uint32_t flags, uint32_t key) {
  for (uint32_t classes = flags & kClassBits; classes != 0; classes &= classes - 1) {
    const uint32_t bit = classes & (~classes + 1);
    const int index = bit == KORVID_CLASS_400 ? 8 : __builtin_ctz(bit);
    if ((key & info.masks[index]) == key) return true;
  }
  return false;
}

Route RouteOf(const PluginEntry& row, const EventRecord& record, uint32_t key) {
  if (!row.library) return Route::kNone;
  const uint32_t flags = record.flags;
  if ((flags & KORVID_ROUTE_OTHERS) != 0 && row.info.pluginId != record.source) {
    return row.IOCTL != nullptr ? Route::kRouteOthers : Route::kNone;
  }
  if ((flags & KORVID_ROUTE_ALL) != 0) {
    return row.IOCTL != nullptr ? Route::kRouteAll : Route::kNone;
  }
  if (row.info.writeFlag != 0 && row.Write != nullptr && Matches(row.info, flags, key)) {
    return Route::kWrite;
  }
  return Route::kNone;
}

// The mask index of an event that carries one class bit and no route flag,
// the usual event, which a row takes by Write when that one mask covers the
// key (what RouteOf finds for it, with the flags and the class looked at
// once per event instead of once per row); -1 for any other event.
int SingleClassIndex(uint32_t flags) {
  if ((flags & (KORVID_ROUTE_OTHERS | KORVID_ROUTE_ALL)) != 0) return -1;
  return KorvidClassIndex(flags & kClassBits);
}

Route WriteRouteOf(const PluginEntry& row, int index, uint32_t key) {
  const bool takes = row.library && row.info.writeFlag != 0 && row.Write != nullptr &&
                     (key & row.info.masks[index]) == key;
  return takes ? Route::kWrite : Route::kNone;
}

inline bool DeliverTo(Route route, CallInProgress& current, PluginEntry& row,
                      const EventRecord& record) {
  switch (route) {
    case Route::kWrite:
      row.figures.writes.Add();
      return DeliverWrite(current, row, record);
    case Route::kRouteOthers:
      return DeliverIoctl(current, row, record, KORVID_IOCTL_ROUTE_OTHERS);
    case Route::kRouteAll:
      return DeliverIoctl(current, row, record, KORVID_IOCTL_ROUTE_ALL);
    case Route::kNone:
      break;
  }
  return false;
}

// Delivers one record to every row it is for, in table order. No hold is
// recorded before a call: the dispatcher owns the payload copy while it
// delivers, and publishes each call (HolderMap::EnterCall) so that a release
// the plugin posts during its own call is seen. Only a reply that keeps the
// payload records the plugin's hold, with the core's own beside it for the
// first keeper, so that a keeper's release from another thread cannot free
// the copy under the remaining deliveries. An event that nobody keeps costs
// no taking of the holders lock; its copy is retired after the last call.
// Returns what the queue does with the copy then: free it (nobody holds it,
// and no call thread's slot waits for it any more), or keep it.
EventQueue::Payload DeliverQueued(HolderMap& holders, CallInProgress& current,
                                  const PluginTable::Rows& rows, const EventRecord& record,
                                  Core& core) {
  const uint32_t key = KorvidQueuedKey(record.code);
  const int index = SingleClassIndex(record.flags);
  void* const payload = record.payload;
  bool coreHolds = false;  // the core's hold is recorded (some row kept it)
  bool untracked = false;  // a row keeps it but its hold could not be recorded
  for (PluginEntry* row : rows) {
    const Route route = index >= 0 ? WriteRouteOf(*row, index, key) : RouteOf(*row, record, key);
    if (route == Route::kNone) continue;
    if (payload == nullptr) {
      (void)DeliverTo(route, current, *row, record);
      continue;
    }
    const uint32_t holder = row->info.pluginId;
    const uintptr_t ticket = holders.EnterCall(payload, holder);
    if (!DeliverTo(route, current, *row, record)) continue;
    switch (holders.KeepAfterCall(payload, holder, ticket, !coreHolds)) {
      case HolderMap::Kept::kRecorded:
        coreHolds = true;
        break;
      case HolderMap::Kept::kReleasedInCall:
        break;
      case HolderMap::Kept::kNoMemory:
        // The plugin has the copy and no record says so: never free it (a
        // leak under memory exhaustion, never a pointer left dangling).
        untracked = true;
        WarnUnrecordedKeep(*row);
        break;
    }
  }
  if (payload == nullptr || untracked) return EventQueue::Payload::kKeep;
  if (coreHolds && !holders.ReleaseHolder(payload, KORVID_CORE_ID))
    return EventQueue::Payload::kKeep;
  core.WakeSlotWaitingFor(payload);
  return EventQueue::Payload::kFree;
}

}  // namespace

void Core::CountQueued(uint32_t source) {
  if (source != countedSource) {
    // The index is built before the dispatcher starts, and its thread's
    // start orders that before this load.
    const PluginIndex* index = publishedIndex.load(std::memory_order_relaxed);
    countedRow = index != nullptr ? index->ById(source) : nullptr;
    countedSource = source;
  }
  if (countedRow != nullptr) countedRow->figures.queuedPosts.Add();
}

void Core::DispatchQueuedEvents(const std::atomic<int>* stopping) {
  // The table does not change while the dispatcher runs (the stop ends it
  // before the first row is closed). The records are delivered in place.
  const PluginTable::Rows& rows = Plugins();
  while (const EventRecord* record = eventQueue.Front()) {
    if (stopping->load() != 0) return;
    CountQueued(record->source);
    eventQueue.Pop(DeliverQueued(holders, delivery, rows, *record, *this));
  }
}

void Core::DeliverLastBatch() {
  // Closing takes the last batch: what was claimed before it, the rest of
  // what the dispatcher had not yet delivered included.
  const size_t total = eventQueue.Close();
  // From here every queued post is refused: a stream need not wait for its
  // previous payload to learn that.
  ReleaseStreams();
  if (total == 0) return;

  const PluginTable::Rows& rows = Plugins();
  const int64_t start = pt::MonotonicMillis();
  int64_t nextReport = start + finalDrainWarnMillis;
  size_t delivered = 0;
  while (const EventRecord* record = eventQueue.WaitFront()) {
    const int64_t now = pt::MonotonicMillis();
    if (now - start >= finalDrainMillis) {
      const size_t left = RetireQueued();
      LogFromAnyThread(wxLOG_Warning,
                       wxString::Format(wxT("stop gave up delivering after %d s: %lu queued "
                                            "events retired undelivered"),
                                        static_cast<int>((now - start) / 1000),
                                        static_cast<unsigned long>(left)));
      return;
    }
    if (now >= nextReport) {
      nextReport = now + finalDrainWarnMillis;
      LogFromAnyThread(wxLOG_Warning,
                       wxString::Format(wxT("stop delivers queued events: %lu delivered, %lu "
                                            "left"),
                                        static_cast<unsigned long>(delivered),
                                        static_cast<unsigned long>(total - delivered)));
    }
    CountQueued(record->source);
    eventQueue.Pop(DeliverQueued(holders, delivery, rows, *record, *this));
    ++delivered;
  }
}
