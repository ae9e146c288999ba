// FakeSystemProbe: a clock, a heap reading and a machine that a test sets,
// for a Core's scheduler thread (Core::SetSystemProbe before Start). Every
// field may be changed while the scheduler runs; the counters tell the test
// how far the scheduler got, so it can wait for a cycle instead of sleeping.
#ifndef KORVID_TESTS_SUPPORT_FAKE_SYSTEM_PROBE_H_
#define KORVID_TESTS_SUPPORT_FAKE_SYSTEM_PROBE_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "monitor/system_probe.h"

class FakeSystemProbe : public SystemProbe {
 public:
  // Set before the core starts (read once by the scheduler).
  uint64_t totalRam = 1ull << 30;  // 1 GiB: the heap limit is 1 GiB
  bool totalRamOk = true;
  std::string machine = "x86_64";

  // Changeable at any time.
  std::atomic<int64_t> now{1700000000};
  std::atomic<uint64_t> allocated{0};
  std::atomic<bool> allocatedOk{true};

  int64_t Now() override {
    const int64_t value = now.load();
    Bump(&nowCalls);
    return value;
  }
  bool AllocatedBytes(uint64_t* bytes) override {
    *bytes = allocated.load();
    Bump(&allocatedCalls);
    return allocatedOk.load();
  }
  bool TotalRam(uint64_t* bytes) override {
    *bytes = totalRam;
    return totalRamOk;
  }
  bool Machine(std::string* out) override {
    *out = machine;
    return true;
  }
  // Gives back `releasable` bytes each time.
  std::atomic<uint64_t> releasable{3u << 20};
  bool ReleaseFreeHeap(uint64_t* bytes) override {
    *bytes = releasable.load();
    Bump(&releaseCalls);
    return true;
  }

  uint64_t NowCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return nowCalls;
  }
  uint64_t AllocatedCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return allocatedCalls;
  }
  uint64_t ReleaseCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return releaseCalls;
  }
  // Waits until the scheduler has read the clock more than `calls` times.
  // False after timeoutMs (slack for a loaded machine: each cycle is 100 ms).
  bool WaitNowCallsAbove(uint64_t calls, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return nowCalls > calls; });
  }
  bool WaitAllocatedCallsAbove(uint64_t calls, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return allocatedCalls > calls; });
  }
  bool WaitReleaseCallsAbove(uint64_t calls, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return releaseCalls > calls; });
  }

 private:
  void Bump(uint64_t* counter) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++*counter;
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t nowCalls = 0;        // guarded by mu_
  uint64_t allocatedCalls = 0;  // guarded by mu_
  uint64_t releaseCalls = 0;    // guarded by mu_
};

#endif  // KORVID_TESTS_SUPPORT_FAKE_SYSTEM_PROBE_H_
