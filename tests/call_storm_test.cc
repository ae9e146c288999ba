// Storms of call threads, in both builds: a plugin whose Read calls answer
// its own broadcasts, twice, so that the calls multiply, and then wait. One
// such plugin stops at its share of the call threads and leaves every other
// plugin room: their broadcast calls and every start-up call are made. As
// many storms as it takes to fill the cap leave the start-up calls their
// threads all the same. Deliveries go on, and the core stops cleanly. In
// process with probe plugins, and through the real executable with a plugin
// that storms on its own beside the example consumer and producer.
//
// Below, the call threads' attributes: what a call may count on whoever
// posted, and the stack it may use.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

constexpr uint32_t kVictimCode = 0x8;
// A storm of a few thousand threads on a loaded machine, with sanitizers.
constexpr int kStormMillis = 120000;

// The storms of one test. Every Read call of a storm waits until the test
// lets them all go; each storm's counts are kept under the one lock.
class Storms {
 public:
  explicit Storms(size_t count) : storms_(count) {}
  ~Storms() { Release(); }

  // Storm i's probe: a reader of its own code only (bit 4 + i), which starts
  // its storm from Open and returns once the storm has taken all it can.
  ProbeConfig Config(size_t i) const {
    ProbeConfig c = Identity(0x5100 + static_cast<uint32_t>(i));
    c.masks[1] = Code(i);
    c.readFlag = 1;
    return c;
  }
  void Attach(Probe& probe, size_t i) {
    probe.onCall = [this, i](int entry, void* request, void*) {
      if (entry == PROBE_OPEN) {
        Post(i);
        EXPECT_TRUE(WaitQuiet(i)) << "storm " << i << " did not settle";
      } else if (entry == PROBE_READ && static_cast<ReadRequest*>(request)->payload != nullptr) {
        Post(i);
        Post(i);
        Wait(i);
      }
    };
  }
  // Read calls of storm i waiting now.
  int Waiting(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return storms_[i].waiting;
  }
  int Refused(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return storms_[i].refused;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  struct Counts {
    int posting = 0;  // posts not yet answered
    int accepted = 0;
    int refused = 0;
    int waiting = 0;
  };
  static uint32_t Code(size_t i) { return 1u << (4 + i); }

  void Post(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++storms_[i].posting;
    }
    const int32_t result = ::Post(Event(0, KORVID_CLASS_02, Code(i), "storm"));
    std::lock_guard<std::mutex> lock(mu_);
    --storms_[i].posting;
    (result == KORVID_POST_OK ? storms_[i].accepted : storms_[i].refused)++;
    changed_.notify_all();
  }
  void Wait(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    ++storms_[i].waiting;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --storms_[i].waiting;
  }
  // True once a broadcast of storm i was refused, every post has its answer
  // and every one accepted has its call waiting: the storm holds all it can.
  // (A call not yet waiting was accepted, or its post is still unanswered.)
  bool WaitQuiet(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kStormMillis), [&] {
      const Counts& c = storms_[i];
      return released_ || (c.refused > 0 && c.posting == 0 && c.waiting == c.accepted);
    });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Counts> storms_;  // guarded by mu_
  bool released_ = false;       // guarded by mu_
};

ProbeConfig Victim(uint32_t id) {
  ProbeConfig c = Identity(id);
  c.masks[1] = kVictimCode;
  c.readFlag = 1;
  return c;
}

bool IsStartupRead(const ProbeCall& c) {
  return c.entry == PROBE_READ && c.handle == 0 && c.payload.empty();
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

// True when one warning holds every one of the parts.
bool Warned(LogCapture& log, const std::vector<std::string>& parts) {
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level != wxLOG_Warning) continue;
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return line.text.find(part) != std::string::npos;
        })) {
      return true;
    }
  }
  return false;
}

// One plugin's storm, started before the start-up calls, ends at its share;
// another plugin's 120 broadcasts all get their calls, and every plugin its
// start-up call. The warning names the plugin that holds the calls.
TEST(CallStorm, OnePluginTakesNoMoreThanItsShare) {
  PluginSandbox box;
  Storms storms(1);
  storms.Attach(box.AddProbe("storm.so", storms.Config(0)), 0);
  box.AddProbe("victim.so", Victim(0x5201));
  LogCapture log;
  CallThreadPool& pool = CallThreadPool::Instance();
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { storms.Release(); });
  ASSERT_TRUE(core.Start());

  // Open returned once the storm held all it could.
  EXPECT_EQ(static_cast<uint32_t>(storms.Waiting(0)), pool.Share());
  EXPECT_GT(storms.Refused(0), 0);
  EXPECT_TRUE(
      Warned(log, {"broadcast Read call to plugin storm.so skipped: plugin storm.so holds " +
                       std::to_string(pool.Share()) + " of the ",
                   " calls in flight, as many as one plugin may hold"}))
      << "no warning naming the storm";
  ASSERT_TRUE(box.WaitForCount(IsStartupRead, 2));

  constexpr int kBroadcasts = 120;
  int made = 0;
  for (int i = 0; i < kBroadcasts; ++i) {
    made += Post(Event(0, KORVID_CLASS_02, kVictimCode, "victim")) == KORVID_POST_OK;
  }
  EXPECT_EQ(made, kBroadcasts);
  EXPECT_TRUE(box.WaitForCount(
      [](const ProbeCall& c) { return c.plugin == "victim.so" && c.payload == "victim"; },
      kBroadcasts));
  EXPECT_EQ(static_cast<uint32_t>(storms.Waiting(0)), pool.Share());

  storms.Release();
  ASSERT_TRUE(CallsDone(core));
  stop.Stop();
  EXPECT_FALSE(log.Contains(wxLOG_Warning, "still in a call"));
  EXPECT_EQ(box.CallsOf("storm.so", PROBE_UNLOAD).size(), 1u);
}

// As many storms as it takes to fill the cap, before the start-up calls: each
// storm holds its share, the cap is full, and yet every plugin gets its
// start-up Read call. A broadcast call beyond the cap is skipped, and its
// warning names a plugin that holds the calls.
TEST(CallStorm, StormsThatFillTheCapLeaveTheStartupCallsTheirThreads) {
  CallThreadPool& pool = CallThreadPool::Instance();
  const size_t count = (pool.Cap() + pool.Share() - 1) / pool.Share();
  PluginSandbox box;
  Storms storms(count);
  for (size_t i = 0; i < count; ++i) {
    storms.Attach(box.AddProbe("storm" + std::to_string(i) + ".so", storms.Config(i)), i);
  }
  box.AddProbe("victim.so", Victim(0x5201));
  LogCapture log;
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { storms.Release(); });
  ASSERT_TRUE(core.Start());

  EXPECT_EQ(pool.Broadcasts(), pool.Cap());
  int waiting = 0;
  for (size_t i = 0; i < count; ++i) waiting += storms.Waiting(i);
  EXPECT_EQ(static_cast<uint32_t>(waiting), pool.Cap());
  EXPECT_TRUE(box.WaitForCount(IsStartupRead, count + 1, kStormMillis))
      << "start-up Read calls were not made at the cap";

  EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, kVictimCode, "victim")), KORVID_POST_NO_MEMORY);
  EXPECT_TRUE(Warned(
      log, {"broadcast Read call to plugin victim.so skipped: plugin storm",
            ".so holds " + std::to_string(pool.Share()) + " of the " + std::to_string(pool.Cap()) +
                " calls in flight, the most the core makes at once"}))
      << "no warning naming a storm";

  storms.Release();
  ASSERT_TRUE(CallsDone(core));
  EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, kVictimCode, "after")), KORVID_POST_OK);
  stop.Stop();
  EXPECT_FALSE(log.Contains(wxLOG_Warning, "still in a call"));
}

// The service with a storming plugin beside the example consumer and
// producer: the storm, started in Open, stops at its share, so the
// consumer's start-up Read call asks for its frames and the producer's Read
// call streams all five. Deliveries go on, and the service stops cleanly.
TEST(CallStorm, TheServiceSurvivesAStormAndTheExampleConsumerGetsItsFrames) {
  ServiceSandbox service;
  namespace fs = std::filesystem;
  fs::copy_file(PluginSandbox::BuiltPluginDir() + "/storm_plugin.so",
                service.box.PluginDir() + "/storm.so");
  for (const char* example : {"consumer.so", "producer.so"}) {
    fs::copy_file(std::string(KORVID_EXAMPLES_DIR) + "/" + example,
                  service.box.PluginDir() + "/" + example);
  }
  ServiceProcess process(service.Command({"-d"}));
  ASSERT_TRUE(process.WaitForStdout("press any key", kStormMillis)) << process.Err();
  ASSERT_TRUE(process.WaitForStdout("storm: delivered during the storm\n", kStormMillis))
      << process.Err();
  // The example logs what it gets through the core's log, on standard error.
  EXPECT_TRUE(process.WaitForStderr("consumer: got \"frame 5 of 5\"\n", kStormMillis))
      << process.Out() << process.Err();
  process.Write("x");
  ASSERT_TRUE(process.Wait(kStormMillis));
  EXPECT_EQ(process.ExitStatus(), 0) << process.Err();

  const std::string& out = process.Out();
  EXPECT_NE(out.find("storm: refused\n"), std::string::npos) << out;
  EXPECT_NE(out.find("storm: unloaded, 0 calls still in Read\n"), std::string::npos) << out;
  for (int frame = 1; frame <= 5; ++frame) {
    EXPECT_NE(process.Err().find("consumer: got \"frame " + std::to_string(frame) + " of 5\"\n"),
              std::string::npos)
        << frame;
  }
  const size_t closed = out.find("storm: closed, ");
  ASSERT_NE(closed, std::string::npos) << out;
  // The service's cap is worked out from the same machine as this one's.
  const uint32_t share = CallThreadShare(CallThreadCap(kCallThreadBuildCap, ReadThreadLimits()));
  EXPECT_EQ(std::stoul(out.substr(closed + 15)), share) << out;
  EXPECT_NE(process.Err().find("broadcast Read call to plugin storm.so skipped: plugin storm.so "
                               "holds " +
                               std::to_string(share) + " of the "),
            std::string::npos)
      << process.Err();
  EXPECT_EQ(process.Err().find("still in a call"), std::string::npos) << process.Err();
}

// The scheduling, CPU set and signal mask of the thread a Read call runs on.
struct ThreadState {
  int policy = -1;
  int priority = -1;
  cpu_set_t cpus;
  bool usr1Blocked = true;
  pthread_t thread{};
};

ThreadState StateOfThisThread() {
  ThreadState state;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &state.policy, &param);
  state.priority = param.sched_priority;
  CPU_ZERO(&state.cpus);
  pthread_getaffinity_np(pthread_self(), sizeof state.cpus, &state.cpus);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  state.usr1Blocked = sigismember(&mask, SIGUSR1) == 1;
  state.thread = pthread_self();
  return state;
}

// A plugin thread that runs SCHED_FIFO at priority 10, pinned to one CPU,
// with SIGUSR1 blocked, posts a broadcast that needs a new call thread. That
// call, and a later one on the same pooled thread posted from elsewhere, run
// with the core's own policy, CPUs and signal mask.
TEST(CallThreads, ACallThreadHasTheCoresAttributesWhoeverPosted) {
  PluginSandbox box;
  std::mutex mu;
  std::vector<ThreadState> seen;  // guarded by mu
  box.AddProbe("reader.so", Victim(0x5301)).onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_READ || static_cast<ReadRequest*>(request)->payload == nullptr) return;
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(StateOfThisThread());
  };
  // The core's own, as its main thread has them.
  const ThreadState core = StateOfThisThread();
  Core coreObject(box.Executable());
  ScopedCoreStop stop(coreObject);
  ASSERT_TRUE(coreObject.Start());
  ASSERT_TRUE(box.WaitForCount(IsStartupRead, 1));
  ASSERT_TRUE(CallsDone(coreObject));
  // The call after this needs a new thread.
  CallThreadPool::Instance().EndIdleThreads();

  std::string refusal;
  std::thread poster([&] {
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &core.cpus)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_param fifo{};
    fifo.sched_priority = 10;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
    if (error != 0) {
      refusal = strerror(error);
      return;
    }
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, kVictimCode, "from fifo")), KORVID_POST_OK);
  });
  poster.join();
  if (!refusal.empty()) {
    GTEST_SKIP() << "SCHED_FIFO needs root or CAP_SYS_NICE: " << refusal;
  }
  auto calls = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  };
  ASSERT_TRUE(box.WaitForCount([](const ProbeCall& c) { return c.payload == "from fifo"; }, 1));
  ASSERT_TRUE(CallsDone(coreObject));
  EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, kVictimCode, "from main")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitForCount([](const ProbeCall& c) { return c.payload == "from main"; }, 1));
  for (int waited = 0; waited < 5000 && calls() < 2; ++waited) pt::msleep(1);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const ThreadState& state : seen) {
    EXPECT_EQ(state.policy, core.policy);
    EXPECT_EQ(state.priority, core.priority);
    EXPECT_TRUE(CPU_EQUAL(&state.cpus, &core.cpus))
        << CPU_COUNT(&state.cpus) << " of the core's " << CPU_COUNT(&core.cpus) << " CPUs";
    EXPECT_EQ(state.usr1Blocked, core.usr1Blocked);
  }
  // The pooled thread was used again.
  EXPECT_TRUE(pthread_equal(seen[0].thread, seen[1].thread));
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
  ProbeConfig deep = Identity(0x3201);
  deep.masks[1] = 0xFFFFFFFF;
  deep.readFlag = 1;
  box.AddProbe("deep.so", deep).onCall = [&](int entry, void* request, void*) {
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
