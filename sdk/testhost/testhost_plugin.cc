// TestHost::Plugin: one library in the host, and the calls into it.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "korvid_testhost.h"
#include "testhost_internal.h"

namespace korvid {
namespace {

// The entry point the host is calling on this thread, for PostedEvent::inside.
thread_local const char* t_inside = nullptr;

// Names the running entry point for one scope and then puts the earlier name back, so nested calls
// unwind correctly: if a Read is made from inside Load, the thread reports "Read" and, once that
// returns, "Load" again.
class InsideCall {
 public:
  explicit InsideCall(const char* name) : previous_(t_inside) { t_inside = name; }
  ~InsideCall() { t_inside = previous_; }
  InsideCall(const InsideCall&) = delete;
  InsideCall& operator=(const InsideCall&) = delete;

 private:
  const char* previous_;
};

const char* const kEntryNames[] = {"Load", "Unload", "Open", "Close",
                                   "Read", "Write",  "Seek", "IOCTL"};

// A zero-filled record with its head, as the core builds each one.
template <typename Record>
Record Blank() {
  Record record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.version = KORVID_RECORD_VERSION;
  return record;
}

// Takes `entry` as given, so callers must have found it non-null. Calls into the library go
// through here to keep t_inside right.
template <typename Request, typename Reply>
int Call(KorvidEntryPoint entry, const char* name, Request* request, Reply* reply) {
  InsideCall inside(name);
  return entry(request, reply);
}

}  // namespace

// Per thread: a thread the plugin started itself gets null, even while the host is inside an entry
// point on another thread.
const char* CurrentEntryPoint() { return t_inside; }

bool TestHost::Plugin::OpenLibrary(const std::string& path, std::string* error) {
  path_ = path;
  // dlerror is per thread in glibc.
  dlerror();  // NOLINT(concurrency-mt-unsafe)
  // RTLD_NOW makes unresolved functions fail here rather than in a later call. RTLD_LOCAL keeps
  // the entry points, which have the same names in each plugin, out of the lookup of libraries
  // loaded afterwards.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe)
    *error = text ? text : "dlopen failed";
    return false;
  }
  // A missing entry point is not an error: it stays out of the map, and Entry answers null for it.
  for (const char* name : kEntryNames) {
    void* symbol = dlsym(library_, name);
    if (symbol) entries_[name] = reinterpret_cast<KorvidEntryPoint>(symbol);
  }
  return true;
}

bool TestHost::Plugin::Exports(const std::string& name) const { return entries_.count(name) != 0; }

KorvidEntryPoint TestHost::Plugin::Entry(const char* name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

// The plugin fills a local record without the mutex held, and the result is published under it.
// The return value alone does not tell success: if the entry returns 0 with a nonzero loadError,
// the caller sees 0, but loaded_ stays false and the loopback passes the plugin over.
int TestHost::Plugin::Load() {
  KorvidEntryPoint entry = Entry("Load");
  if (entry == nullptr) return kNotExported;
  LoadParams params;
  memset(&params, 0, sizeof params);
  params.size = sizeof params;
  params.version = KORVID_LOAD_PARAMS_VERSION;
  params.hostContext = host_;
  params.callback = &TestHost::Callback;
  PluginInfo info = Blank<PluginInfo>();
  const int returned = Call(entry, "Load", &params, &info);
  std::lock_guard<std::mutex> lock(host_->mu_);
  info_ = info;
  loaded_ = returned == 0 && info.loadError == 0;
  return returned;
}

int TestHost::Plugin::Open() {
  KorvidEntryPoint entry = Entry("Open");
  if (entry == nullptr) return kNotExported;
  OpenRequest request = {sizeof(OpenRequest), KORVID_RECORD_VERSION, {0, 0, 0}};
  OpenReply reply = {sizeof(OpenReply), KORVID_RECORD_VERSION, {0, 0}};
  return Call(entry, "Open", &request, &reply);
}

// The dispatcher stops before closed_ is set because DeliverLocked skips closed plugins; the other
// way round, events still queued for this one would be lost. closed_ is set even if the library
// exports no Close.
int TestHost::Plugin::Close() {
  host_->StopDispatcher();
  {
    std::lock_guard<std::mutex> lock(host_->mu_);
    closed_ = true;
  }
  KorvidEntryPoint entry = Entry("Close");
  if (entry == nullptr) return kNotExported;
  CloseRequest request = {sizeof(CloseRequest), KORVID_RECORD_VERSION, 0};
  CloseReply reply = {sizeof(CloseReply), KORVID_RECORD_VERSION, 0};
  return Call(entry, "Close", &request, &reply);
}

// The library is closed whatever its Unload returns, or if it has none. A second call finds
// entries_ empty and unloaded_ set, so it returns kNotExported without another dlclose.
int TestHost::Plugin::Unload() {
  host_->StopDispatcher();  // in case the test skipped Close
  {
    std::unique_lock<std::mutex> lock(host_->mu_);
    // Set before the wait, which releases the lock: BroadcastLocked starts no Read call for a
    // closed plugin, so the count waited on can only fall.
    closed_ = true;
    if (host_->loopback_) host_->loopback_->WaitForCallsLocked(lock, this);
  }
  int returned = kNotExported;
  if (KorvidEntryPoint entry = Entry("Unload")) {
    UnloadRequest request = {sizeof(UnloadRequest), KORVID_RECORD_VERSION};
    UnloadReply reply = {sizeof(UnloadReply), KORVID_RECORD_VERSION, 0};
    returned = Call(entry, "Unload", &request, &reply);
  }
  if (library_ != nullptr && !unloaded_) {
    {
      std::lock_guard<std::mutex> lock(host_->mu_);
      unloaded_ = true;
      loaded_ = false;
    }
    // These pointers lead into the library and must not outlive it. With the flags changed above,
    // the loopback no longer looks them up.
    entries_.clear();
    dlclose(library_);
  }
  return returned;
}

int TestHost::Plugin::Read(const std::string& payload, uint32_t handle) {
  if (Entry("Read") == nullptr) return kNotExported;
  void* copy = nullptr;
  if (!payload.empty()) {
    copy = malloc(payload.size());
    if (copy == nullptr) TestHostAbort("out of memory");
    memcpy(copy, payload.data(), payload.size());
  }
  Loopback* loopback;
  {
    std::lock_guard<std::mutex> lock(host_->mu_);
    loopback = host_->loopback_.get();
  }
  // The slot lets the plugin post with a nonzero handle from inside this call; QueueLocked refuses
  // such posts from threads without one. EnterSlot locks the host's mutex itself, so the block
  // above must have ended.
  if (loopback != nullptr) loopback->EnterSlot(handle);
  const int returned = CallRead(copy, static_cast<uint32_t>(payload.size()), handle);
  if (loopback != nullptr) loopback->LeaveSlot(handle);
  free(copy);  // the call's own copy: never the plugin's to keep
  return returned;
}

// Shared by Read and the loopback's Read threads. The caller has checked that Read is exported,
// and keeps ownership of the payload.
int TestHost::Plugin::CallRead(void* payload, uint32_t length, uint32_t handle) {
  ReadRequest request = Blank<ReadRequest>();
  request.onCallThread = 1;
  request.handle = handle;
  request.payload = payload;
  request.length = payload != nullptr ? length : 0;
  ReadReply reply = {sizeof(ReadReply), KORVID_RECORD_VERSION, {0, 0, 0}};
  return Call(Entry("Read"), "Read", &request, &reply);
}

Delivery TestHost::Plugin::Write(const EventRecord& event) {
  if (Entry("Write") == nullptr) return Delivery{kNotExported, nullptr, 0};
  return DeliverCopy(event, 0);
}

Delivery TestHost::Plugin::Ioctl(uint32_t kind, const std::string& payload) {
  if (Entry("IOCTL") == nullptr) return Delivery{kNotExported, nullptr, 0};
  const EventRecord event = TestHost::Event(0, 0, 0, payload);
  // No copy and no holds for this kind: the payload argument is ignored.
  if (kind == KORVID_IOCTL_POST_LOAD) return Deliver(event, nullptr, kind);
  return DeliverCopy(event, kind);
}

// The test's own delivery: a payload copy held by the host around the call
// and by the plugin from just before it, as the dispatcher holds one.
Delivery TestHost::Plugin::DeliverCopy(const EventRecord& event, uint32_t ioctlKind) {
  void* copy;
  uint32_t holder;
  {
    std::lock_guard<std::mutex> lock(host_->mu_);
    copy = host_->CopyPayloadLocked(event.payload, event.length);
    // Kept in a local so that the hold taken here and the one settled after the call carry the
    // same identifier.
    holder = info_.pluginId;
    host_->HoldLocked(copy, holder);
  }
  // Called with the mutex free, since a post from inside the entry point is routed under it.
  const Delivery delivery = Deliver(event, copy, ioctlKind);
  std::lock_guard<std::mutex> lock(host_->mu_);
  host_->FinishDeliveryLocked(copy, holder, delivery.keep);
  // The host's hold goes last, so the copy outlives the settling of the plugin's hold.
  host_->DropHostHoldLocked(copy);
  return delivery;
}

// Makes the bare call, kind 0 meaning Write and others IOCTL. Holds are the caller's work, before
// and after, guided by the returned `keep`.
Delivery TestHost::Plugin::Deliver(const EventRecord& event, void* copy, uint32_t ioctlKind) {
  Delivery delivery;
  delivery.payload = copy;
  const uint32_t length = copy != nullptr ? event.length : 0;
  if (ioctlKind == 0) {
    WriteRequest request = Blank<WriteRequest>();
    // From `length` on, a WriteRequest is the EventRecord's tail.
    memcpy(&request.length, &event.length, sizeof(EventRecord) - offsetof(EventRecord, length));
    request.payload = copy;
    // Must follow the memcpy, which brought the event's own length: an event of length 5 whose
    // copy is null has to arrive with length 0.
    request.length = length;
    WriteReply reply = Blank<WriteReply>();
    delivery.returned = Call(Entry("Write"), "Write", &request, &reply);
    delivery.keep = reply.keep;
    return delivery;
  }
  IoctlRequest request = Blank<IoctlRequest>();
  request.kind = ioctlKind;
  IoctlReply reply = Blank<IoctlReply>();
  reply.kind = ioctlKind;
  reply.nested.size = sizeof(RecordHeader);
  reply.nested.version = KORVID_RECORD_VERSION;
  if (ioctlKind == KORVID_IOCTL_POST_LOAD) {
    // The same bytes as a RecordHeader {8, 1} and zero words.
    request.buffer.size = sizeof(RecordHeader);
    request.buffer.version = KORVID_RECORD_VERSION;
  } else {
    request.buffer.size = sizeof(BufferRecord);
    request.buffer.version = KORVID_RECORD_VERSION;
    request.buffer.data = copy;
    request.buffer.length = length;
  }
  delivery.returned = Call(Entry("IOCTL"), "IOCTL", &request, &reply);
  // After a post-load call there is no copy to keep, so the plugin's answer is not read.
  if (ioctlKind != KORVID_IOCTL_POST_LOAD) delivery.keep = reply.keep;
  return delivery;
}

}  // namespace korvid
