#include "korvid_testhost.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

namespace korvid {
namespace {

// The one current host, for the context-free callback. Guarded by g_mu,
// which is taken before any host's own mutex.
std::mutex g_mu;
TestHost* g_current = nullptr;

// The entry point the host is calling on this thread, for PostedEvent::inside.
thread_local const char* t_inside = nullptr;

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

}  // namespace

TestHost::TestHost() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_current != nullptr) {
    fputs("korvid::TestHost: only one host may exist at a time\n", stderr);
    abort();
  }
  g_current = this;
}

TestHost::~TestHost() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_current = nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& copy : copies_) free(copy.first);
  copies_.clear();
  // A library that was not unloaded stays mapped: a thread it started may
  // still run inside it.
}

bool TestHost::LoadLibrary(const std::string& path) {
  // dlerror is per thread in glibc.
  dlerror();  // NOLINT(concurrency-mt-unsafe)
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe)
    loadError_ = text ? text : "dlopen failed";
    return false;
  }
  for (const char* name : kEntryNames) {
    void* symbol = dlsym(library_, name);
    if (symbol) entries_[name] = reinterpret_cast<KorvidEntryPoint>(symbol);
  }
  return true;
}

bool TestHost::Exports(const std::string& name) const { return entries_.count(name) != 0; }

int TestHost::Load() {
  auto it = entries_.find("Load");
  if (it == entries_.end()) return kNotExported;
  LoadParams params;
  memset(&params, 0, sizeof params);
  params.size = sizeof params;
  params.version = KORVID_LOAD_PARAMS_VERSION;
  params.hostContext = this;
  params.callback = &TestHost::Callback;
  PluginInfo info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  info.version = KORVID_RECORD_VERSION;
  int returned;
  {
    InsideCall inside("Load");
    returned = it->second(&params, &info);
  }
  std::lock_guard<std::mutex> lock(mu_);
  info_ = info;
  return returned;
}

int TestHost::Open() {
  auto it = entries_.find("Open");
  if (it == entries_.end()) return kNotExported;
  OpenRequest request = {sizeof(OpenRequest), KORVID_RECORD_VERSION, {0, 0, 0}};
  OpenReply reply = {sizeof(OpenReply), KORVID_RECORD_VERSION, {0, 0}};
  InsideCall inside("Open");
  return it->second(&request, &reply);
}

int TestHost::Close() {
  auto it = entries_.find("Close");
  if (it == entries_.end()) return kNotExported;
  CloseRequest request = {sizeof(CloseRequest), KORVID_RECORD_VERSION, 0};
  CloseReply reply = {sizeof(CloseReply), KORVID_RECORD_VERSION, 0};
  InsideCall inside("Close");
  return it->second(&request, &reply);
}

int TestHost::Unload() {
  int returned = kNotExported;
  auto it = entries_.find("Unload");
  if (it != entries_.end()) {
    UnloadRequest request = {sizeof(UnloadRequest), KORVID_RECORD_VERSION};
    UnloadReply reply = {sizeof(UnloadReply), KORVID_RECORD_VERSION, 0};
    InsideCall inside("Unload");
    returned = it->second(&request, &reply);
  }
  if (library_ != nullptr && !unloaded_) {
    entries_.clear();
    dlclose(library_);
    unloaded_ = true;
  }
  return returned;
}

int TestHost::Read(const std::string& payload, uint32_t handle) {
  auto it = entries_.find("Read");
  if (it == entries_.end()) return kNotExported;
  ReadRequest request;
  memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.version = KORVID_RECORD_VERSION;
  request.onCallThread = 1;
  request.handle = handle;
  if (!payload.empty()) {
    request.length = static_cast<uint32_t>(payload.size());
    request.payload = malloc(payload.size());
    memcpy(request.payload, payload.data(), payload.size());
  }
  ReadReply reply = {sizeof(ReadReply), KORVID_RECORD_VERSION, {0, 0, 0}};
  int returned;
  {
    InsideCall inside("Read");
    returned = it->second(&request, &reply);
  }
  free(request.payload);  // the call's own copy: never the plugin's to keep
  return returned;
}

Delivery TestHost::Write(const EventRecord& event) {
  Delivery delivery;
  auto it = entries_.find("Write");
  if (it == entries_.end()) {
    delivery.returned = kNotExported;
    return delivery;
  }
  WriteRequest request;
  memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.version = KORVID_RECORD_VERSION;
  // From `length` on, a WriteRequest is the EventRecord's tail.
  memcpy(&request.length, &event.length, sizeof(EventRecord) - offsetof(EventRecord, length));
  request.payload = CopyPayload(event.payload, event.length);
  if (request.payload == nullptr) request.length = 0;
  WriteReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof reply;
  reply.version = KORVID_RECORD_VERSION;
  Hold(request.payload);
  {
    InsideCall inside("Write");
    delivery.returned = it->second(&request, &reply);
  }
  delivery.payload = request.payload;
  delivery.keep = reply.keep;
  Finish(request.payload, reply.keep);
  return delivery;
}

Delivery TestHost::Ioctl(uint32_t kind, const std::string& payload) {
  Delivery delivery;
  auto it = entries_.find("IOCTL");
  if (it == entries_.end()) {
    delivery.returned = kNotExported;
    return delivery;
  }
  IoctlRequest request;
  memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.version = KORVID_RECORD_VERSION;
  request.kind = kind;
  IoctlReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof reply;
  reply.version = KORVID_RECORD_VERSION;
  reply.kind = kind;
  reply.nested.size = sizeof(RecordHeader);
  reply.nested.version = KORVID_RECORD_VERSION;
  if (kind == KORVID_IOCTL_POST_LOAD) {
    request.buffer.size = sizeof(RecordHeader);
    request.buffer.version = KORVID_RECORD_VERSION;
    InsideCall inside("IOCTL");
    delivery.returned = it->second(&request, &reply);
    return delivery;
  }
  request.buffer.size = sizeof(BufferRecord);
  request.buffer.version = KORVID_RECORD_VERSION;
  request.buffer.data = CopyPayload(payload.data(), static_cast<uint32_t>(payload.size()));
  request.buffer.length = request.buffer.data ? static_cast<uint32_t>(payload.size()) : 0;
  Hold(request.buffer.data);
  {
    InsideCall inside("IOCTL");
    delivery.returned = it->second(&request, &reply);
  }
  delivery.payload = request.buffer.data;
  delivery.keep = reply.keep;
  Finish(request.buffer.data, reply.keep);
  return delivery;
}

void TestHost::SetPostResult(int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  result_ = result;
  answer_ = nullptr;
}

void TestHost::SetPostAnswer(std::function<int32_t(const PostedEvent&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

std::vector<PostedEvent> TestHost::Posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

bool TestHost::WaitForPosts(const std::function<bool(const std::vector<PostedEvent>&)>& pred,
                            int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pred(posts_); });
}

std::vector<void*> TestHost::HeldPayloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<void*> held;
  for (const auto& copy : copies_) {
    if (copy.second.plugin) held.push_back(copy.first);
  }
  return held;
}

EventRecord TestHost::Event(uint32_t source, uint32_t flags, uint32_t code,
                            const std::string& payload, uint32_t handle) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.source = source;
  event.flags = flags;
  event.code = code;
  event.handle = handle;
  if (!payload.empty()) {
    event.payload = const_cast<char*>(payload.data());
    event.length = static_cast<uint32_t>(payload.size());
  }
  return event;
}

EventRecord TestHost::Event(uint32_t source, uint32_t flags, uint32_t code, const char* text,
                            uint32_t handle) {
  static const std::string kNone;
  EventRecord event = Event(source, flags, code, kNone, handle);
  if (text != nullptr && *text != '\0') {
    event.payload = const_cast<char*>(text);
    event.length = static_cast<uint32_t>(strlen(text));
  }
  return event;
}

int TestHost::Callback(EventRecord* event, EventReply* reply) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_current == nullptr) {
    reply->result = KORVID_POST_REFUSED;
    return 0;
  }
  g_current->Record(event, reply);
  return 0;
}

void TestHost::Record(EventRecord* event, EventReply* reply) {
  PostedEvent post;
  post.record = *event;
  post.thread = pthread_self();
  post.inside = t_inside ? t_inside : "";
  const bool release = event->flags == KORVID_RELEASE_REQUEST;
  if (!release && event->payload != nullptr && event->length != 0) {
    post.payload.assign(static_cast<const char*>(event->payload), event->length);
  }
  std::lock_guard<std::mutex> lock(mu_);
  post.result = answer_ ? answer_(post) : result_;
  if (release && post.result == KORVID_POST_OK) ReleaseLocked(event->payload, event->source);
  reply->result = post.result;
  posts_.push_back(std::move(post));
  changed_.notify_all();
}

void* TestHost::CopyPayload(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return nullptr;
  void* copy = malloc(length);
  if (copy == nullptr) {
    fputs("korvid::TestHost: out of memory\n", stderr);
    abort();
  }
  memcpy(copy, data, length);
  std::lock_guard<std::mutex> lock(mu_);
  copies_[copy] = Copy{false, true};
  return copy;
}

// The plugin holds the copy from just before its delivery.
void TestHost::Hold(void* copy) {
  if (copy == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  copies_[copy] = Copy{true, true};
}

// After the delivery: keep 0 drops the plugin's hold; then the host drops its
// own, freeing the copy unless the plugin still holds it.
void TestHost::Finish(void* copy, uint32_t keep) {
  if (copy == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = copies_.find(copy);
  if (it == copies_.end()) return;
  it->second.delivering = false;
  if (keep == 0) it->second.plugin = false;
  if (!it->second.plugin) {
    free(copy);
    copies_.erase(it);
  }
}

// A release request: only the plugin's own identifier lets go of its hold, as
// in the core. Once the delivery has ended, the last hold frees the copy.
bool TestHost::ReleaseLocked(void* copy, uint32_t source) {
  auto it = copies_.find(copy);
  if (copy == nullptr || it == copies_.end() || !it->second.plugin || source != info_.pluginId) {
    return false;
  }
  it->second.plugin = false;
  if (!it->second.delivering) {
    free(copy);
    copies_.erase(it);
  }
  return true;
}

}  // namespace korvid
