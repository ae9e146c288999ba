// The dispatcher thread and the delivery of queued events.
#include "events/event_handler_thread.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <wx/log.h>
#include <wx/string.h>

#include "core/core.h"
#include "events/any_thread_log.h"
#include "events/call_records.h"
#include "events/monotonic_clock.h"

EventHandlerThread::EventHandlerThread(Core* owner) : pt::thread(false), core(owner) {}

EventHandlerThread::~EventHandlerThread() { waitfor(); }

void EventHandlerThread::execute() {
  // Start publishes the trigger before it starts this thread, and the object
  // outlives the thread (it lives until ~Core).
  if (pt::trigger* wake = core->wakeTrigger.load()) {
    while (!get_signaled()) {
      wake->wait();
      core->DispatchQueuedEvents(&signaled);
    }
  }
  // However the loop ended, the queue is closed before the thread ends.
  core->DeliverLastBatch();
}

void EventHandlerThread::cleanup() {}

namespace {

constexpr size_t kEventBlockOffset = offsetof(EventRecord, length);
constexpr size_t kEventBlockSize = sizeof(EventRecord) - kEventBlockOffset;

// The holds on one event's payload when the dispatcher records them row by
// row: the core's own is taken with the first row's, and a row's hold is
// dropped (unless its reply keeps the payload) in the same taking of the
// holders lock that adds the next row's, M + 1 takings for M rows.
class PayloadHolds {
 public:
  PayloadHolds(HolderMap& map, void* payload) : map_(map), payload_(payload) {}

  // Before a call: records holder; false (no memory) means the row must not
  // be called, since it could not be trusted to keep the payload.
  bool Before(uint32_t holder) {
    if (payload_ == nullptr) return true;
    bool added;
    if (!coreHolds_) {
      added = map_.AddHolders(payload_, KORVID_CORE_ID, holder);
      coreHolds_ = added;
    } else if (dropPending_) {
      added = map_.HandOver(payload_, pending_, holder);
    } else {
      added = map_.AddHolder(payload_, holder);
    }
    dropPending_ = false;
    return added;
  }
  // After the call: the hold is dropped at the next step unless kept.
  void After(uint32_t holder, bool keep) {
    dropPending_ = !keep;
    pending_ = holder;
  }
  // After the last row: true when nobody holds the copy any more and the
  // caller retires it.
  bool Finish() {
    if (payload_ == nullptr) return false;
    if (!coreHolds_) return true;  // no row took it
    return dropPending_ ? map_.ReleaseHolders(payload_, pending_, KORVID_CORE_ID)
                        : map_.ReleaseHolder(payload_, KORVID_CORE_ID);
  }

 private:
  HolderMap& map_;
  void* const payload_;
  bool coreHolds_ = false;
  bool dropPending_ = false;  // pending_'s hold is still to be dropped
  uint32_t pending_ = 0;
};

// Calls the entry point, published for the stop's watchdog, which names a
// call that does not return; true when the reply keeps the payload.
template <typename Request, typename Reply>
bool Call(CallInProgress& current, const PluginEntry& row, const char* call, KorvidEntryPoint entry,
          Request* request, Reply* reply) {
  current.Enter(&row, call);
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
  WriteReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof(WriteReply);
  reply.version = KORVID_RECORD_VERSION;
  return Call(current, row, "Write", row.Write, &request, &reply);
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
  return Call(current, row, "IOCTL", row.IOCTL, &request, &reply);
}

// How a queued record reaches a row, if at all.
enum class Route { kNone, kWrite, kRouteOthers, kRouteAll };

Route RouteOf(const PluginEntry& row, const EventRecord& record, uint32_t key) {
  if (!row.library) return Route::kNone;
  const uint32_t flags = record.flags;
  if ((flags & KORVID_ROUTE_OTHERS) != 0 && row.info.pluginId != record.source) {
    return row.IOCTL != nullptr ? Route::kRouteOthers : Route::kNone;
  }
  if ((flags & KORVID_ROUTE_ALL) != 0) {
    return row.IOCTL != nullptr ? Route::kRouteAll : Route::kNone;
  }
  if (row.info.writeFlag != 0 && KorvidMatches(&row.info, flags, key) && row.Write != nullptr) {
    return Route::kWrite;
  }
  return Route::kNone;
}

bool DeliverTo(Route route, CallInProgress& current, PluginEntry& row, const EventRecord& record) {
  switch (route) {
    case Route::kWrite:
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

// Delivers one record to every row it is for, in table order. The holds are
// recorded for all of them at once before the first call: the core's own,
// which keeps the copy alive for the later rows even when a plugin releases
// it during its own call, and every receiving row's, so a release request
// from inside a call finds its pair. After the last call the core's hold and
// those of the rows that did not keep the payload go, again at once: two
// takings of the holders lock per event, none for one that no row takes.
void DeliverQueued(HolderMap& holders, CallInProgress& current, const PluginTable::Rows& rows,
                   const EventRecord& record, Core& core) {
  const uint32_t key = KorvidQueuedKey(record.code);
  void* const payload = record.payload;
  if (payload == nullptr) {
    for (PluginEntry* row : rows) {
      const Route route = RouteOf(*row, record, key);
      if (route != Route::kNone) (void)DeliverTo(route, current, *row, record);
    }
    return;
  }
  uint32_t list[HolderMap::kMaxList];
  size_t count = 0;
  list[count++] = KORVID_CORE_ID;
  bool listed = true;
  for (PluginEntry* row : rows) {
    if (RouteOf(*row, record, key) == Route::kNone) continue;
    if (count == HolderMap::kMaxList) {
      listed = false;
      break;
    }
    list[count++] = row->info.pluginId;
  }
  if (listed && count == 1) {  // no row takes it
    core.RetirePayload(payload);
    return;
  }
  if (listed && holders.AddHolderList(payload, list, count)) {
    size_t drop = 1;  // list[0, drop): the core and the rows that did not keep
    for (PluginEntry* row : rows) {
      const Route route = RouteOf(*row, record, key);
      if (route == Route::kNone) continue;
      // Overwrites only entries already called (drop never passes the
      // position of the row being called).
      if (!DeliverTo(route, current, *row, record)) list[drop++] = row->info.pluginId;
    }
    if (holders.ReleaseHolderList(payload, list, drop)) core.RetirePayload(payload);
    return;
  }
  // Very many receiving rows, or no memory to record them at once: one row
  // at a time, and a row whose hold cannot be recorded gets no delivery.
  PayloadHolds holds(holders, payload);
  for (PluginEntry* row : rows) {
    const Route route = RouteOf(*row, record, key);
    if (route == Route::kNone) continue;
    const uint32_t holder = row->info.pluginId;
    if (!holds.Before(holder)) continue;
    holds.After(holder, DeliverTo(route, current, *row, record));
  }
  if (holds.Finish()) core.RetirePayload(payload);
}

}  // namespace

void Core::DispatchQueuedEvents(const std::atomic<int>* stopping) {
  // The table does not change while the dispatcher runs (the stop ends it
  // before the first row is closed).
  const PluginTable::Rows& rows = Plugins();
  // The inbox is taken whole, under one taking of the queue lock, and its
  // records are delivered from the blocks in place.
  for (;;) {
    while (const EventRecord* record = dispatchBatch.Front()) {
      if (stopping->load() != 0) return;
      DeliverQueued(holders, delivery, rows, *record, *this);
      (void)dispatchBatch.Pop(nullptr);
      inHandEvents.store(dispatchBatch.size(), std::memory_order_relaxed);
      inHandBytes.store(dispatchBatch.bytes(), std::memory_order_relaxed);
    }
    if (stopping->load() != 0 || !inbox.TakeBatch(&dispatchBatch)) return;
    inHandEvents.store(dispatchBatch.size(), std::memory_order_relaxed);
    inHandBytes.store(dispatchBatch.bytes(), std::memory_order_relaxed);
  }
}

void Core::DeliverLastBatch() {
  inbox.TakeLastBatch(&lastBatch);
  const size_t total = dispatchBatch.size() + lastBatch.size();
  if (total == 0) return;

  const PluginTable::Rows& rows = Plugins();
  const int64_t start = MonotonicMillis();
  int64_t nextReport = start + finalDrainWarnMillis;
  size_t delivered = 0;
  // What was left of the batch in hand went out first, so it goes first.
  for (EventQueue* queue : {&dispatchBatch, &lastBatch}) {
    while (const EventRecord* record = queue->Front()) {
      const int64_t now = MonotonicMillis();
      if (now - start >= finalDrainMillis) {
        const size_t left = RetireQueued(dispatchBatch) + RetireQueued(lastBatch);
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
      DeliverQueued(holders, delivery, rows, *record, *this);
      (void)queue->Pop(nullptr);
      ++delivered;
    }
  }
}
