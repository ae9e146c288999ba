#include "events/plugin_thread.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "core/plugin_call_mark.h"
#include "core/plugin_entry.h"

PluginThread::PluginThread(Core* owner, KorvidEntryPoint call, const CallRequest& req,
                           const CallReply& rep, CallGate* callGate)
    : pt::thread(true), core(owner), entry(call), request(req), reply(rep), gate(callGate) {
  ReadRequest& read = request.body.read;
  if (!IsRead() || read.payload == nullptr) return;
  // Copied here, on the starting thread, so the poster may free its payload
  // as soon as the start returns. One byte for an empty payload keeps the
  // pointer non-null, as the poster's was.
  void* copy = malloc(read.length != 0 ? read.length : 1);
  if (copy == nullptr) {
    read.payload = nullptr;
    skipCall = true;
    return;
  }
  memcpy(copy, read.payload, read.length);
  read.payload = copy;
  payloadCopy = copy;
}

PluginThread::~PluginThread() = default;

void PluginThread::execute() {
  if (skipCall) return;
  if (IsRead()) {
    slotHandle = request.body.read.handle;
    core->AddThreadSlot(slotHandle, pthread_self());
  }
  const PluginCallMark mark(entry, IsRead() ? "Read" : "IOCTL");  // for a crash report
  entry(&request.body, &reply.body);
}

void PluginThread::cleanup() {
  if (IsRead()) {
    // From the thread's own fields: the request went to the plugin, which
    // may have overwritten its payload pointer and handle.
    if (!skipCall) core->RemoveThreadSlot(slotHandle, pthread_self());
    free(payloadCopy);
    payloadCopy = nullptr;
  }
  // Last touch of the core and the row: once the count drops, the stop may
  // unload the plugin and the core may go.
  gate->Leave();
}

namespace {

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
  // Nothing to call, or the stop has closed the gate: no call thread.
  if (row.IOCTL == nullptr || !row.calls.Enter()) return;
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

  auto* thread = new PluginThread(this, row.IOCTL, request, reply, &row.calls);
  row.postLoadThread = thread;  // recorded, never followed
  thread->start();
}

void Core::StartStartupReadCall(PluginEntry& row) {
  // Nothing to call, or the stop has closed the gate: no call thread.
  if (row.Read == nullptr || !row.calls.Enter()) return;
  CallRequest request;
  CallReply reply;
  BuildRead(0, nullptr, 0, &request, &reply);
  auto* thread = new PluginThread(this, row.Read, request, reply, &row.calls);
  row.startupReadThread.store(thread);  // recorded, never followed
  thread->start();
}

void Core::StartBroadcastReadCall(PluginEntry& row, const EventRecord& event) {
  // Nothing to call, or the stop has closed the gate: no call thread.
  if (row.Read == nullptr || !row.calls.Enter()) return;
  CallRequest request;
  CallReply reply;
  BuildRead(event.length, event.payload, event.handle, &request, &reply);
  (new PluginThread(this, row.Read, request, reply, &row.calls))->start();
}

void Core::AddThreadSlot(uint32_t handle, pthread_t thread) {
  if (handle == 0) return;
  pt::mutexlock lock(slotLock);
  std::unique_ptr<ThreadSlot>& slot = threadSlots[thread];
  if (!slot) slot = std::make_unique<ThreadSlot>();
}

void Core::RemoveThreadSlot(uint32_t handle, pthread_t thread) {
  if (handle == 0) return;
  pt::mutexlock lock(slotLock);
  threadSlots.erase(thread);
}

bool Core::HasThreadSlot(pthread_t thread) {
  pt::mutexlock lock(slotLock);
  return threadSlots.count(thread) != 0;
}
