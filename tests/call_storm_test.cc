// Storms of call threads, in both builds: Read calls that broadcast an event
// they match themselves, twice, so that the calls multiply, beside readers
// that sleep in Read. The calls in flight stop at the core's cap; the calls
// beyond it are skipped (the poster gets -1, a warning names the plugin),
// deliveries go on, and the core stops cleanly. Once in process with probe
// plugins, once through the real executable with a plugin that storms on its
// own.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "events/call_thread_limits.h"
#include "events/call_thread_pool.h"
#include "tests/bus_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

constexpr uint32_t kStormCode = 0x7;
constexpr uint32_t kMarkerCode = 0x8;
// A storm of a few thousand threads on a loaded machine, with sanitizers.
constexpr int kStormMillis = 120000;

// Closed until Open(); every Read call of the storm waits here.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until count calls wait here (or the time is up); the count then.
  int WaitForWaiting(const std::function<int()>& count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return waiting_ == count(); });
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;  // guarded by mu_
  bool open_ = false;
};

ProbeConfig Reader(uint32_t id) {
  ProbeConfig c = Identity(id);
  c.masks[1] = 0xFFFFFFFF;
  c.readFlag = 1;
  c.writeFlag = 1;
  return c;
}

bool IsStorm(int entry, void* request) {
  if (entry != PROBE_READ) return false;
  auto* read = static_cast<ReadRequest*>(request);
  return read->payload != nullptr && read->length == 5 && memcmp(read->payload, "storm", 5) == 0;
}

bool CallsDone(Core& core) {
  for (int waited = 0; waited < kStormMillis; ++waited) {
    bool busy = false;
    for (PluginEntry* row : core.Plugins()) busy |= row->calls.InFlight() != 0;
    if (!busy) return true;
    pt::msleep(1);
  }
  return false;
}

TEST(CallStorm, InProcessTheCallsInFlightStopAtTheCap) {
  PluginSandbox box;
  Probe& storm = box.AddProbe("storm.so", Reader(0x5001));
  Probe& sleeper = box.AddProbe("sleeper.so", Reader(0x5002));
  LogCapture log;
  Gate gate;
  std::atomic<int> refused{0};
  storm.onCall = [&](int entry, void* request, void*) {
    if (!IsStorm(entry, request)) return;
    for (int i = 0; i < 2; ++i) {
      if (Post(Event(0, KORVID_CLASS_02, kStormCode, "storm")) == KORVID_POST_NO_MEMORY) {
        refused.fetch_add(1);
      }
    }
    gate.Wait();
  };
  sleeper.onCall = [&](int entry, void* request, void*) {
    if (IsStorm(entry, request)) gate.Wait();
  };
  CallThreadPool& pool = CallThreadPool::Instance();
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { gate.Open(); });
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const ProbeCall& c) { return c.entry == PROBE_READ; }) == 2;
  }));
  ASSERT_TRUE(CallsDone(core));

  Post(Event(0, KORVID_CLASS_02, kStormCode, "storm"));
  // Every call waits at the gate, so the storm is over once all calls in
  // flight wait there: the chains end where their broadcasts were refused.
  const int waiting =
      gate.WaitForWaiting([&] { return static_cast<int>(pool.InFlight()); }, kStormMillis);
  EXPECT_EQ(static_cast<uint32_t>(waiting), pool.Cap());
  EXPECT_EQ(pool.InFlight(), pool.Cap());
  EXPECT_GT(refused.load(), 0);
  EXPECT_TRUE(log.Contains(wxLOG_Warning, "broadcast Read call to plugin "));
  EXPECT_TRUE(log.Contains(wxLOG_Warning, std::to_string(pool.Cap()) + " calls in flight"));

  // Deliveries go on during the storm.
  ASSERT_EQ(Post(Event(0x7000, KORVID_CLASS_02, kMarkerCode, "marker")), KORVID_POST_OK);
  EXPECT_TRUE(box.WaitFor(
      [](const std::vector<ProbeCall>& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const ProbeCall& c) {
          return c.entry == PROBE_WRITE && c.code == kMarkerCode;
        });
      },
      kStormMillis));

  gate.Open();
  ASSERT_TRUE(CallsDone(core));
  // A thread parks itself just after it has left the row's gate.
  for (int waited = 0; waited < kStormMillis && pool.InFlight() != 0; ++waited) pt::msleep(1);
  EXPECT_EQ(pool.InFlight(), 0u);
  EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, 0x2, "after")), KORVID_POST_OK);
  stop.Stop();
  EXPECT_FALSE(log.Contains(wxLOG_Warning, "still in a call"));
  EXPECT_EQ(box.CallsOf("storm.so", PROBE_UNLOAD).size(), 1u);
}

TEST(CallStorm, TheServiceSurvivesAStormOfItsOwnPluginAndStopsCleanly) {
  ServiceSandbox service;
  std::filesystem::copy_file(PluginSandbox::BuiltPluginDir() + "/storm_plugin.so",
                             service.box.PluginDir() + "/storm.so");
  ServiceProcess process(service.Command({"-d"}));
  ASSERT_TRUE(process.WaitForStdout("press any key", kStormMillis)) << process.Err();
  ASSERT_TRUE(process.WaitForStdout("storm: refused\n", kStormMillis)) << process.Err();
  ASSERT_TRUE(process.WaitForStdout("storm: delivered during the storm\n", kStormMillis))
      << process.Err();
  process.Write("x");
  ASSERT_TRUE(process.Wait(kStormMillis));
  EXPECT_EQ(process.ExitStatus(), 0) << process.Err();

  const std::string& out = process.Out();
  EXPECT_NE(out.find("storm: unloaded, 0 calls still in Read\n"), std::string::npos) << out;
  const size_t closed = out.find("storm: closed, ");
  ASSERT_NE(closed, std::string::npos) << out;
  // The service's cap is worked out from the same machine as this one's.
  const uint32_t cap = CallThreadCap(kCallThreadBuildCap, ReadThreadLimits());
  EXPECT_LE(std::stoul(out.substr(closed + 15)), cap) << out;
  EXPECT_NE(process.Err().find("broadcast Read call to plugin storm.so skipped: " +
                               std::to_string(cap) + " calls in flight"),
            std::string::npos)
      << process.Err();
  EXPECT_EQ(process.Err().find("still in a call"), std::string::npos) << process.Err();
}

// docs/writing-plugins.md promises a Read call 192 KiB of stack in either
// build. A frame of that size, every page of it written and read back; not
// inlined, so that the compiler keeps the whole frame.
constexpr size_t kPromisedStackBytes = 192 * 1024;

__attribute__((noinline)) unsigned UsePromisedStack() {
  volatile unsigned char frame[kPromisedStackBytes];
  for (size_t at = 0; at < sizeof frame; at += 512) frame[at] = 1;
  unsigned touched = 0;
  for (size_t at = 0; at < sizeof frame; at += 512) touched += frame[at];
  return touched;
}

TEST(CallThreads, AReadCallMayUseTheStackTheGuidePromises) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer keeps its large per-thread state in static TLS, which glibc "
                  "carves out of each thread's stack";
#endif
  PluginSandbox box;
  std::atomic<unsigned> touched{0};
  box.AddProbe("deep.so", Reader(0x3201)).onCall = [&](int entry, void* request, void*) {
    auto* read = static_cast<ReadRequest*>(request);
    if (entry == PROBE_READ && read->payload != nullptr) touched.store(UsePromisedStack());
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  ASSERT_EQ(Post(Event(0, KORVID_CLASS_02, 0x2, "deep")), KORVID_POST_OK);
  // A stack too small for the frame ends the test binary here.
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const ProbeCall& c) {
      return c.entry == PROBE_READ && c.payload == "deep";
    });
  }));
  for (int waited = 0; waited < 5000 && touched.load() == 0; ++waited) pt::msleep(1);
  EXPECT_EQ(touched.load(), kPromisedStackBytes / 512);
}

}  // namespace
