// How late the core's own memory-low message reaches the plugins behind a
// backlog. A plugin whose Write takes 1 ms for each of N queued events is
// behind; the heap reading then goes over the limit, and the time from that
// reading to the delivery of "available system memory is low, throttling
// video" is measured, with how many of the N events were still queued ahead
// of it.
//
//   notice_latency_bench [--quick]
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"
#include "tests/support/fake_system_probe.h"

namespace {

constexpr uint32_t kSlowId = 0x1000;
constexpr uint32_t kBacklogCode = 0x42;
constexpr char kLowText[] = "available system memory is low, throttling video";

struct Arrival {
  std::mutex mu;
  std::condition_variable changed;
  double at = 0;  // guarded by mu
};

int Measure(int backlog) {
  PluginSandbox box;
  ProbeConfig config = Identity(kSlowId);
  config.masks[1] = 0xFFFFFFFFu;  // class 0x2: the backlog
  config.masks[6] = 0xFFFFFFFFu;  // class 0x40: the core's text messages
  config.writeFlag = 1;
  Probe& slow = box.AddProbe("slow.so", config);
  std::atomic<int> delivered{0};
  Arrival low;
  slow.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE) return;
    const auto* write = static_cast<const WriteRequest*>(request);
    if (write->code == kBacklogCode) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      delivered.fetch_add(1);
    } else if (write->code == KORVID_CODE_TEXT && write->length == strlen(kLowText) &&
               memcmp(write->payload, kLowText, write->length) == 0) {
      std::lock_guard<std::mutex> lock(low.mu);
      low.at = Now();
      low.changed.notify_all();
    }
  };
  if (chdir(box.BinDir().c_str()) != 0) return 2;

  FakeSystemProbe probe;  // 1 GiB of RAM: the limit is 1 GiB
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  if (!core.Start()) return 1;
  if (!probe.WaitAllocatedCallsAbove(0)) return 1;

  const std::string payload(64, 'b');
  EventRecord event;
  KorvidInitEvent(&event, kSlowId, KORVID_CLASS_02, kBacklogCode);
  KorvidSetPayload(&event, payload.data(), static_cast<uint32_t>(payload.size()));
  for (int i = 0; i < backlog; ++i) {
    EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
    CoreCallback(&event, &reply);
  }

  // The next reading is over the limit; the scheduler posts the message
  // right after it.
  const uint64_t readings = probe.AllocatedCalls();
  probe.allocated.store(uint64_t{2} << 30);
  probe.now.fetch_add(1);
  if (!probe.WaitAllocatedCallsAbove(readings)) return 1;
  const double overAt = Now();
  const int ahead = backlog - delivered.load();
  double arrivedAt;
  {
    std::unique_lock<std::mutex> lock(low.mu);
    low.changed.wait(lock, [&] { return low.at != 0; });
    arrivedAt = low.at;
  }
  core.Stop();

  const double ms = (arrivedAt - overAt) * 1e3;
  printf("%8d | %8d | %10.1f | %8.2f\n", backlog, ahead, ms, ahead > 0 ? ms / ahead : 0.0);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  printf("memory-low message behind a backlog, %s build, 1 ms per Write\n", BuildName());
  printf("%8s | %8s | %10s | %8s\n", "backlog", "ahead", "late ms", "ms/event");
  fflush(stdout);
  const int quick[] = {0, 20};
  const int full[] = {0, 100, 1000, 5000};
  for (int backlog :
       options.quick ? std::vector<int>(quick, quick + 2) : std::vector<int>(full, full + 4)) {
    const int result = Measure(backlog);
    if (result != 0) {
      fprintf(stderr, "measurement with a backlog of %d failed\n", backlog);
      return result;
    }
  }
  return 0;
}
