// Fuzzes the posting path: arbitrary EventRecords (flags, sources, handles,
// lengths, payloads), release requests with pointers from earlier deliveries
// or garbage, block requests, broadcasts and posts from a second thread, all
// against one started Core with three probe plugins.
//
// Each input ends with every kept payload released; then no payload may have
// a holder left (HolderMap::PayloadCount), and AddressSanitizer's leak check
// sees every payload copy freed exactly once.
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/init.h>

#include "core/core.h"
#include "tests/probe/probe_control.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kKeeperId = 0x1000;  // takes every Write, keeps some payloads
constexpr uint32_t kReaderId = 0x2000;  // takes Read calls, streams from them
constexpr uint32_t kFrontId = 0x60000;  // narrow masks, no Write flag
constexpr uint32_t kSentinelCode = 0x00ABCDEF;
constexpr uint32_t kSentinelSource = 0x7777;
constexpr size_t kMaxPayload = 600;

// Shared between the fuzz thread and the core's threads that run the hooks.
struct Shared {
  std::atomic<uint64_t> keepBits{0};  // which deliveries keep their payload
  std::atomic<uint32_t> deliveries{0};

  std::mutex mu;
  std::condition_variable changed;
  std::set<std::pair<void*, uint32_t>> kept;  // guarded by mu
  std::vector<void*> delivered;               // guarded by mu; this input's pointers
  uint64_t sentinelSeen = 0;                  // guarded by mu
};

Shared* shared = nullptr;
Core* core = nullptr;
uint64_t sentinelSeq = 0;  // fuzz thread only
std::string root;

// A probe's hook: decides keep, records the payload pointers it saw, notices
// sentinels, and streams events back from broadcast Read calls.
struct ProbeState {
  uint32_t id;
};
ProbeState probeStates[3] = {{kKeeperId}, {kReaderId}, {kFrontId}};

void Post(EventRecord record, int32_t* result = nullptr) {
  EventReply reply{sizeof(EventReply), 1, 99};
  CoreCallback(&record, &reply);
  if (result) *result = reply.result;
}

void NoteDelivery(uint32_t holder, void* payload, uint32_t* keep) {
  if (payload == nullptr) return;
  const uint32_t n = shared->deliveries.fetch_add(1);
  const bool keepIt = (shared->keepBits.load() >> (n % 64)) & 1;
  *keep = keepIt ? 1 : 0;
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->delivered.push_back(payload);
  if (keepIt) shared->kept.insert({payload, holder});
}

void Hook(void* context, int entry, void* request, void* reply) {
  const uint32_t id = static_cast<ProbeState*>(context)->id;
  if (entry == PROBE_WRITE) {
    auto* w = static_cast<WriteRequest*>(request);
    if (w->code == kSentinelCode && w->source == kSentinelSource) {
      uint64_t seq;
      memcpy(&seq, w->detail, sizeof seq);
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->sentinelSeen = seq;
      shared->changed.notify_all();
      return;
    }
    NoteDelivery(id, w->payload, &static_cast<WriteReply*>(reply)->keep);
  } else if (entry == PROBE_IOCTL) {
    auto* io = static_cast<IoctlRequest*>(request);
    if (io->kind == KORVID_IOCTL_ROUTE_OTHERS || io->kind == KORVID_IOCTL_ROUTE_ALL) {
      NoteDelivery(id, io->buffer.data, &static_cast<IoctlReply*>(reply)->keep);
    }
  } else if (entry == PROBE_READ) {
    // A broadcast Read call streams up to three events back with its handle;
    // the first payload byte says how many. Later posts wait in flow control
    // until the previous copy is retired.
    auto* r = static_cast<ReadRequest*>(request);
    if (r->payload == nullptr || r->length == 0) return;
    const int count = static_cast<const uint8_t*>(r->payload)[0] % 4;
    for (int i = 0; i < count; ++i) {
      EventRecord e{};
      e.size = sizeof e;
      e.version = 1;
      e.source = id;
      e.handle = r->handle;
      e.flags = KORVID_CLASS_02;
      e.code = 0x10 + static_cast<uint32_t>(i);
      e.length = r->length;
      e.payload = r->payload;
      Post(e);
    }
  }
}

void AddProbe(const std::string& file, const ProbeConfig& config, ProbeState* state) {
  const std::string target = root + "/bin/plugins/" + file;
  fs::copy_file(std::string(KORVID_TEST_PLUGIN_DIR) + "/probe.so", target,
                fs::copy_options::overwrite_existing);
  // The core's later load of the same path gets this library and its setup.
  void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) abort();
  auto setup = reinterpret_cast<ProbeSetupFn>(dlsym(handle, "ProbeSetup"));
  if (setup == nullptr) abort();
  setup(&config, &Hook, state);
}

ProbeConfig Config(uint32_t id, uint32_t mask, uint8_t read, uint8_t write) {
  ProbeConfig c;
  memset(&c, 0, sizeof c);
  c.pluginId = id;
  for (uint32_t& m : c.masks) m = mask;
  c.readFlag = read;
  c.writeFlag = write;
  return c;
}

// Waits until every event queued so far has been delivered: a sentinel
// without payload goes through the queue behind them.
void Sync() {
  EventRecord e{};
  e.size = sizeof e;
  e.version = 1;
  e.source = kSentinelSource;
  e.flags = KORVID_CLASS_400;
  e.code = kSentinelCode;
  const uint64_t seq = ++sentinelSeq;
  memcpy(e.detail, &seq, sizeof seq);
  int32_t result = -2;
  Post(e, &result);
  if (result != KORVID_POST_OK) abort();
  std::unique_lock<std::mutex> lock(shared->mu);
  // Generous: a delivery of this harness takes microseconds.
  if (!shared->changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return shared->sentinelSeen >= seq; })) {
    fprintf(stderr, "posting fuzz: the dispatcher did not deliver a sentinel in 30 s\n");
    abort();
  }
}

int CallsInFlight() {
  int n = 0;
  for (PluginEntry* row : core->Plugins()) n += row->calls.InFlight();
  return n;
}

void Release(void* payload, uint32_t source) {
  EventRecord e{};
  e.size = sizeof e;
  e.version = 1;
  e.flags = KORVID_RELEASE_REQUEST;
  e.payload = payload;
  e.source = source;
  int32_t result = -2;
  Post(e, &result);
  if (result != KORVID_POST_OK) abort();
}

// Releases everything the probes kept, until no call thread is left and a
// full pass keeps nothing new.
void Settle() {
  for (int round = 0;; ++round) {
    if (round > 2000) {
      fprintf(stderr, "posting fuzz: calls or holders do not settle\n");
      abort();
    }
    Sync();
    std::set<std::pair<void*, uint32_t>> kept;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      kept.swap(shared->kept);
    }
    for (const auto& [payload, holder] : kept) Release(payload, holder);
    if (kept.empty() && CallsInFlight() == 0) {
      Sync();
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->kept.empty()) break;
    }
    if (!kept.empty()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Cleanup() {
  if (core != nullptr) {
    core->Stop();
    delete core;
    core = nullptr;
  }
  if (chdir("/") == 0) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

const uint32_t kSources[] = {kKeeperId, kReaderId, kFrontId, KORVID_CORE_ID, 0x4242, 1};
const uint32_t kFlags[] = {0x1,   0x2,   0x4, 0x40, 0x400,  0x100, 0x800,      0x101,
                           0x801, 0x900, 512, 4096, 0x1001, 0x3FF, 0xFFFFFFFF, 0x20};
const uint32_t kCodes[] = {0x1000002, 0x1000010, 0x2, 0x01000000, 0x80000001, 0xFFFFFFFF, 0};
const uint32_t kHandles[] = {0, 7, 8, 0xFFFFFFFF};

template <size_t N>
uint32_t Pick(FuzzedDataProvider& in, const uint32_t (&table)[N]) {
  if (in.ConsumeBool()) return in.ConsumeIntegral<uint32_t>();
  return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// One event record from the input; payload points into buffer.
EventRecord MakeEvent(FuzzedDataProvider& in, std::vector<uint8_t>* buffer) {
  EventRecord e{};
  e.size = in.ConsumeBool() ? sizeof e : in.ConsumeIntegral<uint32_t>();
  e.version = in.ConsumeIntegral<uint8_t>();
  e.source = Pick(in, kSources);
  e.flags = Pick(in, kFlags);
  e.code = Pick(in, kCodes);
  e.handle = Pick(in, kHandles);
  *buffer = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxPayload));
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:  // the buffer, its true length
      e.payload = buffer->empty() ? nullptr : buffer->data();
      e.length = static_cast<uint32_t>(buffer->size());
      break;
    case 1:  // a length without a payload
      e.payload = nullptr;
      e.length = in.ConsumeIntegral<uint32_t>();
      break;
    case 2:  // a payload with length 0
      e.payload = buffer->empty() ? nullptr : buffer->data();
      e.length = 0;
      break;
    default:  // a shorter length than the buffer
      e.payload = buffer->empty() ? nullptr : buffer->data();
      e.length = buffer->empty() ? 0
                                 : in.ConsumeIntegralInRange<uint32_t>(
                                       0, static_cast<uint32_t>(buffer->size()));
      break;
  }
  const std::vector<uint8_t> detail = in.ConsumeBytes<uint8_t>(KORVID_DETAIL_SIZE);
  if (!detail.empty()) memcpy(e.detail, detail.data(), detail.size());
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static wxInitializer* wx = new wxInitializer();
  if (!wx->IsOk()) abort();
  char scratch[] = "/tmp/korvid-fuzz-post-XXXXXX";
  if (mkdtemp(scratch) == nullptr) abort();
  root = scratch;
  fs::create_directories(root + "/bin/plugins");
  // core.xml goes to the working directory.
  if (chdir((root + "/bin").c_str()) != 0) abort();

  shared = new Shared();
  AddProbe("keeper.so", Config(kKeeperId, 0xFFFFFFFF, 0, 1), &probeStates[0]);
  AddProbe("reader.so", Config(kReaderId, 0xFFFFFFFF, 1, 1), &probeStates[1]);
  AddProbe("front.so", Config(kFrontId, 0x00FF00FF, 1, 0), &probeStates[2]);

  core = new Core(wxFileName(wxString::FromUTF8(root + "/bin/qorbserver-fuzz")));
  if (!core->Start()) abort();
  atexit(Cleanup);
  Settle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  shared->keepBits.store(in.ConsumeIntegral<uint64_t>());
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->delivered.clear();
  }
  std::set<uint32_t> blocked;
  std::vector<std::thread> posters;

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1: {  // any record, down whichever path its words choose
        std::vector<uint8_t> buffer;
        EventRecord e = MakeEvent(in, &buffer);
        if (e.source == 0 && e.flags == KORVID_BLOCK_REQUEST) blocked.insert(e.handle);
        Post(e);
        break;
      }
      case 2: {  // release of a pointer some probe was given, from any source
        void* payload = nullptr;
        {
          std::lock_guard<std::mutex> lock(shared->mu);
          if (!shared->delivered.empty()) {
            payload =
                shared
                    ->delivered[in.ConsumeIntegralInRange<size_t>(0, shared->delivered.size() - 1)];
          }
        }
        Release(payload, Pick(in, kSources));
        break;
      }
      case 3: {  // release of garbage: odd, so never a heap block's address
        const uintptr_t garbage = in.ConsumeIntegral<uintptr_t>() | 1;
        Release(reinterpret_cast<void*>(garbage), Pick(in, kSources));
        break;
      }
      case 4: {  // block request
        EventRecord e{};
        e.size = sizeof e;
        e.flags = KORVID_BLOCK_REQUEST;
        e.handle = Pick(in, kHandles);
        blocked.insert(e.handle);
        Post(e);
        break;
      }
      case 5: {  // immediate broadcast that the reader streams from
        std::vector<uint8_t> buffer;
        EventRecord e = MakeEvent(in, &buffer);
        e.source = 0;
        if (e.flags == KORVID_RELEASE_REQUEST || e.flags == KORVID_BLOCK_REQUEST) e.flags = 0x2;
        Post(e);
        break;
      }
      case 6: {  // a burst of queued posts from a thread of its own
        std::vector<std::pair<EventRecord, std::vector<uint8_t>>> records;
        const int n = in.ConsumeIntegralInRange<int>(1, 8);
        for (int i = 0; i < n; ++i) {
          std::vector<uint8_t> buffer;
          EventRecord e = MakeEvent(in, &buffer);
          e.source = kKeeperId;
          if (e.flags == KORVID_RELEASE_REQUEST) e.flags = 0x2;
          records.emplace_back(e, std::move(buffer));
        }
        posters.emplace_back([burst = std::move(records)]() mutable {
          for (auto& [e, buffer] : burst) {
            if (e.payload != nullptr) e.payload = buffer.data();
            Post(e);
          }
        });
        break;
      }
      default:
        Sync();
        break;
    }
  }

  for (std::thread& t : posters) t.join();
  // Unblock what this input blocked, so that inputs stay independent.
  for (uint32_t handle : blocked) {
    EventRecord e{};
    e.size = sizeof e;
    e.handle = handle;
    Post(e);
  }
  Settle();
  if (core->Holders().PayloadCount() != 0) {
    fprintf(stderr, "posting fuzz: %zu payloads still have holders\n",
            core->Holders().PayloadCount());
    abort();
  }
  return 0;
}
