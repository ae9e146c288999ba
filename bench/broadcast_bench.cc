// The broadcast path: immediate broadcasts with a B-byte payload (0, 64),
// each matched by K copies of the benchmark plugin that take Read calls (1,
// 4), so every broadcast makes K Read calls. Against it, the bare cost of the
// same calls: one detached thread per call, with its own payload copy and the
// stack size of the core's call threads. Both keep at most kInFlight calls
// running, and runs are interleaved after a warm-up.
//
// With --address-space N, instead: N broadcast Read calls held in flight
// (readers that wait in Read, as many as their shares need), then the heap grown in 64 MiB blocks
// until memory throttling refuses a video post (5) or the address space runs out
// (-1, or a block that cannot be had). It prints where the throttle
// engaged, the process's address space then, and what a burst of 30
// broadcasts answered afterwards.
//
//   broadcast_bench [--quick] [--runs N]
//   broadcast_bench --address-space N
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"
#include "events/call_thread_limits.h"
#include "events/call_thread_pool.h"
#include "monitor/system_probe.h"

namespace {

constexpr uint64_t kInFlight = 64;
// The stack the bare threads get: the core's call threads' size.
constexpr size_t kBareStackBytes = kCallThreadStackBytes;

// One bare call: the thread owns its records and its payload copy.
struct BareCall {
  KorvidEntryPoint read;
  ReadRequest request;
  ReadReply reply;
};

void* RunBareCall(void* arg) {
  std::unique_ptr<BareCall> call(static_cast<BareCall*>(arg));
  call->read(&call->request, &call->reply);
  free(call->request.payload);
  return nullptr;
}

void StartBareCall(KorvidEntryPoint read, const void* payload, uint32_t length) {
  auto* call = new BareCall;
  call->read = read;
  memset(&call->request, 0, sizeof call->request);
  call->request.size = sizeof(ReadRequest);
  call->request.version = KORVID_RECORD_VERSION;
  call->request.onCallThread = 1;
  call->request.length = length;
  if (payload != nullptr) {
    call->request.payload = malloc(length);
    if (call->request.payload == nullptr) abort();
    memcpy(call->request.payload, payload, length);
  }
  memset(&call->reply, 0, sizeof call->reply);
  call->reply.size = sizeof(ReadReply);
  call->reply.version = KORVID_RECORD_VERSION;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (kBareStackBytes != 0) pthread_attr_setstacksize(&attr, kBareStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, RunBareCall, call) != 0) abort();
  pthread_attr_destroy(&attr);
}

// Posts one event with length bytes of payload (null when 0) through post.
int32_t PostVia(KorvidCallback post, uint32_t source, uint32_t flags, uint32_t code,
                uint32_t length = 64) {
  unsigned char bytes[64];
  memset(bytes, 7, sizeof bytes);
  EventRecord event;
  KorvidInitEvent(&event, source, flags, code);
  KorvidSetPayload(&event, length != 0 ? bytes : nullptr, length);
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
  post(&event, &reply);
  return reply.result;
}

class Bench {
 public:
  explicit Bench(int readers) {
    for (int i = 0; i < readers; ++i) {
      BenchPluginConfig config = SinkConfig(0x1000 + static_cast<uint32_t>(i));
      config.readFlag = 1;
      plugins_.push_back(
          AddBenchPlugin(box_, "reader" + std::to_string(i) + ".so", config, &latch_));
    }
    if (chdir(box_.BinDir().c_str()) != 0) abort();
    core_ = std::make_unique<Core>(box_.Executable());
    if (!core_->Start()) abort();
    post_ = plugins_[0].callback();
    // Each reader's start-up Read call is counted too; the runs count from
    // after them.
    for (BenchPlugin& plugin : plugins_) {
      while (plugin.count() == 0) sched_yield();
    }
  }
  ~Bench() { core_->Stop(); }

  // Seconds for `broadcasts` broadcasts, all their Read calls returned.
  double Run(bool bare, uint32_t bytes, uint64_t broadcasts) {
    latch_.Reset(static_cast<int>(plugins_.size()));
    for (BenchPlugin& plugin : plugins_) plugin.arm(broadcasts);
    unsigned char buffer[64];
    memset(buffer, 7, sizeof buffer);
    const void* payload = bytes != 0 ? buffer : nullptr;  // for the bare calls
    const uint64_t perBroadcast = plugins_.size();
    const double start = Now();
    for (uint64_t i = 0; i < broadcasts; ++i) {
      while (i * perBroadcast - Completed() > kInFlight) sched_yield();
      if (bare) {
        for (BenchPlugin& plugin : plugins_) StartBareCall(plugin.read, payload, bytes);
      } else {
        if (PostVia(post_, 0, KORVID_CLASS_02, 0x10, bytes) != KORVID_POST_OK) abort();
      }
    }
    latch_.Wait();
    return Now() - start;
  }

 private:
  uint64_t Completed() {
    uint64_t sum = 0;
    for (BenchPlugin& plugin : plugins_) sum += plugin.count();
    return sum;
  }

  PluginSandbox box_;
  Latch latch_;
  std::vector<BenchPlugin> plugins_;
  std::unique_ptr<Core> core_;
  KorvidCallback post_ = nullptr;
};

// The process's address space in use (VmSize), in MiB.
long AddressSpaceMiB() { return static_cast<long>(AddressSpace() >> 20); }

int AddressSpaceRun(int calls) {
  constexpr uint32_t kReader = 0x1000;
  constexpr size_t kBlock = size_t{64} << 20;
  // One plugin holds no more than its share of the calls: as many readers as
  // it takes, each taking the broadcasts of its own code.
  const uint32_t share = CallThreadPool::Instance().Share();
  const int readers = std::max(1, (calls + static_cast<int>(share) - 1) / static_cast<int>(share));
  auto codeOf = [](int reader) { return 1u << (4 + reader); };
  PluginSandbox box;
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0;  // guarded by mu
  bool release = false;
  std::vector<Probe*> probes;
  for (int r = 0; r < readers; ++r) {
    ProbeConfig config = Identity(kReader + static_cast<uint32_t>(r));
    config.masks[1] = codeOf(r);
    config.readFlag = 1;
    Probe& reader = box.AddProbe("reader" + std::to_string(r) + ".so", config);
    reader.onCall = [&](int entry, void* request, void*) {
      auto* read = static_cast<ReadRequest*>(request);
      if (entry != PROBE_READ || read->payload == nullptr) return;
      std::unique_lock<std::mutex> lock(mu);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    };
    probes.push_back(&reader);
  }
  if (chdir(box.BinDir().c_str()) != 0) abort();
  Core core(box.Executable());
  if (!core.Start()) abort();
  while (box.Count([](const ProbeCall& c) { return c.entry == PROBE_READ; }) <
         static_cast<size_t>(readers)) {
    sched_yield();
  }
  KorvidCallback post = probes[0]->Callback();

  for (int i = 0; i < calls; ++i) {
    if (PostVia(post, 0, KORVID_CLASS_02, codeOf(i % readers)) != KORVID_POST_OK) {
      printf("broadcast %d of %d refused\n", i + 1, calls);
      break;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(
        lock, [&] { return waiting == static_cast<int>(CallThreadPool::Instance().InFlight()); });
  }
  printf(
      "%s build: %u calls in flight in %d readers (cap %u, share %u, %zu KiB stacks); address "
      "space %ld MiB\n",
      BuildName(), CallThreadPool::Instance().InFlight(), readers, CallThreadPool::Instance().Cap(),
      share, kCallThreadStackBytes / 1024, AddressSpaceMiB());
  fflush(stdout);

  // Video posts: class 0x1, code bit 24.
  std::vector<void*> blocks;
  int32_t result = KORVID_POST_OK;
  double crossed = 0;
  uint64_t allocated = 0;
  while (result == KORVID_POST_OK) {
    result = PostVia(post, kReader, KORVID_CLASS_01, 0x01000002);
    if (result != KORVID_POST_OK) break;
    core.Probe().AllocatedBytes(&allocated);
    if (allocated > 0xC0000000ull) {
      // Over the largest limit: the scheduler reads the heap once a second.
      if (crossed == 0) crossed = Now();
      if (Now() - crossed < 3) {
        usleep(10000);
        continue;
      }
    }
    void* block = malloc(kBlock);
    if (block == nullptr) {
      printf("no block of 64 MiB at heap %llu MiB: the address space ran out first\n",
             static_cast<unsigned long long>(allocated >> 20));
      break;
    }
    blocks.push_back(block);
  }
  core.Probe().AllocatedBytes(&allocated);
  printf("video post answered %d at heap %llu MiB, address space %ld MiB (%ld MiB left of 4096)\n",
         result, static_cast<unsigned long long>(allocated >> 20), AddressSpaceMiB(),
         4096 - AddressSpaceMiB());
  int made = 0, refused = 0;
  for (int i = 0; i < 30; ++i) {
    (PostVia(post, 0, KORVID_CLASS_02, codeOf(0)) == KORVID_POST_OK ? made : refused)++;
  }
  printf("then a burst of 30 broadcasts: %d made, %d refused; %u calls in flight\n", made, refused,
         CallThreadPool::Instance().InFlight());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    changed.notify_all();
  }
  for (void* block : blocks) free(block);
  core.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  if (argc == 3 && strcmp(argv[1], "--address-space") == 0) return AddressSpaceRun(atoi(argv[2]));
  BenchOptions options;
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  const uint64_t broadcasts = options.quick ? 200 : 20000;

  printf(
      "broadcast path, %s build, median of %d runs after a warm-up, at most %llu calls in flight\n",
      BuildName(), options.runs, static_cast<unsigned long long>(kInFlight));
  printf("%2s %3s | %14s %8s | %14s %8s | %15s\n", "K", "B", "core reads/s", "us/read",
         "bare reads/s", "us/read", "core/bare time");
  double worst = 0;
  for (int readers : {1, 4}) {
    Bench bench(readers);
    for (uint32_t bytes : {0u, 64u}) {
      std::vector<double> core, bare;
      for (int run = -1; run < options.runs; ++run) {
        const double a = bench.Run(false, bytes, broadcasts);
        const double b = bench.Run(true, bytes, broadcasts);
        if (run < 0) continue;
        core.push_back(a);
        bare.push_back(b);
      }
      const double reads = static_cast<double>(broadcasts) * readers;
      const double c = Median(core), b = Median(bare);
      worst = std::max(worst, c / b);
      printf("%2d %3u | %14.0f %8.2f | %14.0f %8.2f | %15.2f\n", readers, bytes, reads / c,
             c * 1e6 / reads, reads / b, b * 1e6 / reads, c / b);
      fflush(stdout);
    }
  }
  printf("worst core/bare time ratio: %.2f\n", worst);
  return 0;
}
