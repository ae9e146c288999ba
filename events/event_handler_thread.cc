// The dispatcher thread and the delivery of queued events.
#include "events/event_handler_thread.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/core.h"

EventHandlerThread::EventHandlerThread(Core* owner) : pt::thread(false), core(owner) {}

EventHandlerThread::~EventHandlerThread() { waitfor(); }

void EventHandlerThread::execute() {
  // Start publishes the trigger before it starts this thread, and the object
  // outlives the thread (it lives until ~Core).
  pt::trigger* wake = core->wakeTrigger.load();
  if (wake == nullptr) return;
  while (!get_signaled()) {
    wake->wait();
    core->DispatchQueuedEvents(&signaled);
  }
}

void EventHandlerThread::cleanup() {}

namespace {

constexpr size_t kEventBlockOffset = offsetof(EventRecord, length);
constexpr size_t kEventBlockSize = sizeof(EventRecord) - kEventBlockOffset;

// Registers the row as a holder, calls the entry point, and drops the hold
// again unless the reply asks to keep the payload. A holder that cannot be
// recorded (no memory) gets no delivery: it could not be trusted to keep.
template <typename Request, typename Reply>
void Deliver(HolderMap& holders, CallInProgress& current, const PluginEntry& row,
             const char* call, KorvidEntryPoint entry, void* payload, Request* request,
             Reply* reply) {
  const uint32_t holder = row.info.pluginId;
  if (!holders.AddHolder(payload, holder)) return;
  // Published for the stop's watchdog, which names a call that does not return.
  current.Enter(&row, call);
  entry(request, reply);
  current.Leave();
  if (reply->keep == 0) (void)holders.ReleaseHolder(payload, holder);
}

void DeliverWrite(HolderMap& holders, CallInProgress& current, PluginEntry& row,
                  const EventRecord& record) {
  if (row.Write == nullptr) return;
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
  Deliver(holders, current, row, "Write", row.Write, record.payload, &request, &reply);
}

void DeliverIoctl(HolderMap& holders, CallInProgress& current, PluginEntry& row,
                  const EventRecord& record,
                  uint32_t kind) {
  if (row.IOCTL == nullptr) return;
  IoctlRequest request;
  memset(&request, 0, sizeof request);
  request.size = sizeof(IoctlRequest);
  request.version = KORVID_RECORD_VERSION;
  request.kind = kind;
  request.buffer.size = sizeof(BufferRecord);
  request.buffer.version = KORVID_RECORD_VERSION;
  request.buffer.length = record.length;
  request.buffer.data = record.payload;
  IoctlReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof(IoctlReply);
  reply.version = KORVID_RECORD_VERSION;
  reply.kind = kind;
  reply.nested.size = sizeof(RecordHeader);
  reply.nested.version = KORVID_RECORD_VERSION;
  Deliver(holders, current, row, "IOCTL", row.IOCTL, record.payload, &request, &reply);
}

}  // namespace

void Core::DispatchQueuedEvents(const std::atomic<int>* stopping) {
  // Records still to deliver once stopping is seen; unbounded before.
  size_t budget = SIZE_MAX;
  EventRecord record;
  for (;;) {
    {
      pt::mutexlock guard(queueLock);
      if (budget == SIZE_MAX && stopping != nullptr && stopping->load() != 0) {
        budget = eventQueue.size();
      }
      if (budget == 0 || !eventQueue.Pop(&record)) return;
      if (budget != SIZE_MAX) --budget;
    }
    void* const payload = record.payload;
    // The core holds the copy while it walks the rows, so a plugin that
    // releases it during its own call cannot free it under a later row.
    if (!holders.AddHolder(payload, KORVID_CORE_ID)) {
      // No memory to record even the core's hold: nobody can be handed the
      // copy safely, so the event is dropped.
      RetirePayload(payload);
      continue;
    }
    const uint32_t key = KorvidQueuedKey(record.code);
    const uint32_t flags = record.flags;
    // The table does not change while the dispatcher runs (the stop ends it
    // before the first row is closed).
    for (PluginEntry* row : Plugins()) {
      if (!row->library) continue;
      if ((flags & KORVID_ROUTE_OTHERS) != 0 && row->info.pluginId != record.source) {
        DeliverIoctl(holders, delivery, *row, record, KORVID_IOCTL_ROUTE_OTHERS);
      } else if ((flags & KORVID_ROUTE_ALL) != 0) {
        DeliverIoctl(holders, delivery, *row, record, KORVID_IOCTL_ROUTE_ALL);
      } else if (row->info.writeFlag != 0 && KorvidMatches(&row->info, flags, key)) {
        DeliverWrite(holders, delivery, *row, record);
      }
    }
    if (holders.ReleaseHolder(payload, KORVID_CORE_ID)) RetirePayload(payload);
  }
}
