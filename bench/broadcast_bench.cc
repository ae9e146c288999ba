// The broadcast path: immediate broadcasts with a B-byte payload (0, 64),
// each matched by K copies of the benchmark plugin that take Read calls (1,
// 4), so every broadcast makes K Read calls. Against it, the bare cost of the
// same calls: one detached thread per call, with its own payload copy and the
// stack size of the core's call threads. Both keep at most kInFlight calls
// running, and runs are interleaved after a warm-up.
//
//   broadcast_bench [--quick] [--runs N]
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

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"
#include "events/call_thread_limits.h"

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
    const void* payload = bytes != 0 ? buffer : nullptr;
    const uint64_t perBroadcast = plugins_.size();
    const double start = Now();
    for (uint64_t i = 0; i < broadcasts; ++i) {
      while (i * perBroadcast - Completed() > kInFlight) sched_yield();
      if (bare) {
        for (BenchPlugin& plugin : plugins_) StartBareCall(plugin.read, payload, bytes);
      } else {
        EventRecord event;
        memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = KORVID_RECORD_VERSION;
        event.length = bytes;
        event.payload = const_cast<void*>(payload);
        event.flags = KORVID_CLASS_02;
        event.code = 0x10;
        EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
        post_(&event, &reply);
        if (reply.result != KORVID_POST_OK) abort();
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

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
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
