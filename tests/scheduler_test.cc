// The scheduler thread with real plugins and a fake clock: start-up Read
// calls, clock jumps, watching switched off, and stopping.
#include <stdint.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "monitor/scheduler_thread.h"
#include "tests/monitor_fixture.h"
#include "tests/support/fake_system_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/working_dir.h"

namespace {

constexpr int64_t kT = 1700000000;

TEST(Scheduler, StartsTheStartupReadCallOfReadingPluginsOnly) {
  PluginSandbox box;
  ProbeConfig reader = Identity(0x1000);
  reader.readFlag = 1;
  box.AddProbe("reader.so", reader);
  box.AddProbe("silent.so", Identity(0x2000));
  ScopedWorkingDir cwd(box.BinDir());
  ASSERT_TRUE(cwd.ok());
  FakeSystemProbe probe;
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  EXPECT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    for (const ProbeCall& c : calls) {
      if (c.plugin == "reader.so" && c.entry == PROBE_READ) return true;
    }
    return false;
  }));
  stop.Stop();  // ends the call threads too
  const std::vector<ProbeCall> reads = box.CallsOf("reader.so", PROBE_READ);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 0u);
  EXPECT_TRUE(box.CallsOf("silent.so", PROBE_READ).empty());
}

TEST(Scheduler, WithWatchingOffReportsClockJumpsAndNothingElse) {
  PluginSandbox box;
  box.AddProbe("listener.so", Listener(0x1000));
  box.AddFile("core.xml", "<Qorb><Memory Throttling=\"0\"/></Qorb>");
  ScopedWorkingDir cwd(box.BinDir());
  ASSERT_TRUE(cwd.ok());
  FakeSystemProbe probe;
  probe.allocated = ~0ull;  // would be over any limit, if it were read
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return HasRoutedDocument(calls, "listener.so", kSettingsPostedOff);
  }));

  ASSERT_TRUE(probe.WaitNowCallsAbove(0));  // the first cycle has read kT
  // Each step: set the clock, then let the scheduler read it twice, so the
  // difference to the previous reading is seen exactly once.
  for (int64_t offset : {2, -1, 0, -1, 1, -2}) {  // differences +2, -3, +1, -1, +2, -3
    probe.now = kT + offset;
    ASSERT_TRUE(probe.WaitNowCallsAbove(probe.NowCalls() + 1));
  }
  core.PostText(wxString("marker"));
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return HasWrite(calls, "listener.so", "text:marker");
  }));
  stop.Stop();
  EXPECT_EQ(
      WritesBefore(box, "listener.so", "marker"),
      (std::vector<std::string>{
          "text:system time changed by 2 seconds", "text:system time changed by -3 seconds",
          "text:system time changed by 2 seconds", "text:system time changed by -3 seconds"}));
  EXPECT_EQ(probe.AllocatedCalls(), 0u);
  EXPECT_FALSE(core.VideoThrottled());
}

// The clock is read in 64 bits in every build, so past January 2038 (where a
// 32-bit time_t ends) the heap is still read each new second and an episode
// that began before the wrap of the 32-bit stamps ends after its hold.
TEST(Scheduler, KeepsWatchingMemoryPastJanuary2038) {
  PluginSandbox box;
  box.AddProbe("listener.so", Listener(0x1000));
  ScopedWorkingDir cwd(box.BinDir());  // no core.xml: watching is on
  ASSERT_TRUE(cwd.ok());
  FakeSystemProbe probe;
  probe.totalRam = 1ull << 30;
  probe.allocated = (1ull << 30) + 1;  // over the 1 GiB limit
  const int64_t last = INT32_MAX - 1;  // 2038-01-19 03:14:06 UTC
  probe.now = last;
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return HasWrite(calls, "listener.so", Notice(1, static_cast<int32_t>(last)));
  }));

  probe.allocated = 0;
  // One second before the hold ends, then the reading that ends it; the
  // stamps wrapped to negative numbers on the way.
  for (const int64_t now : {last + 1, last + 2, last + 59, last + 60}) {
    const uint64_t readings = probe.AllocatedCalls();
    probe.now = now;
    ASSERT_TRUE(probe.WaitAllocatedCallsAbove(readings)) << "no heap reading at " << now;
    ASSERT_TRUE(probe.WaitNowCallsAbove(probe.NowCalls()));  // the reading was applied
    EXPECT_EQ(core.LastLowMemoryTime(), now < last + 60 ? last : 0) << "at " << now;
  }
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return HasWrite(calls, "listener.so", std::string("text:") + kOkText);
  }));
  EXPECT_TRUE(HasWrite(box.Calls(), "listener.so", Notice(0, static_cast<int32_t>(last))));
  stop.Stop();
}

TEST(Scheduler, AStopEndsTheThreadWithinOneCycle) {
  PluginSandbox box;
  ScopedWorkingDir cwd(box.BinDir());
  ASSERT_TRUE(cwd.ok());
  FakeSystemProbe probe;
  Core core(box.Executable());  // not started: no plugins, posts are refused
  core.SetSystemProbe(&probe);
  SchedulerThread scheduler(&core);
  scheduler.start();
  // Once a cycle has read the clock, the thread goes back to its 100 ms sleep.
  ASSERT_TRUE(probe.WaitNowCallsAbove(2));
  const uint64_t before = probe.NowCalls();
  scheduler.signal();
  scheduler.waitfor();
  EXPECT_TRUE(scheduler.get_finished());
  EXPECT_LE(probe.NowCalls(), before + 1);
}

// A backlog past the queue's high-water mark: while it lasts the scheduler
// gives nothing back; once it has drained (and stayed drained for the calm
// time), it has the heap give its free memory back once and says how much
// went back. A second backlog, a second release.
TEST(Scheduler, GivesTheHeapBackOnceABacklogHasDrained) {
  constexpr uint32_t kHoldCode = 0x51;
  constexpr uint32_t kCode = 0x52;
  constexpr int kEvents = 100;  // of 1 KiB: past a 64 KiB mark
  PluginSandbox box;
  ProbeConfig sink = Identity(0x1000);
  sink.masks[1] = 0xFFFFFFFFu;
  sink.writeFlag = 1;
  Probe& probePlugin = box.AddProbe("sink.so", sink);
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false, released = false;  // guarded by mu
  probePlugin.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE || static_cast<WriteRequest*>(request)->code != kHoldCode) return;
    std::unique_lock<std::mutex> lock(mu);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    holding = false;
  };
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    changed.notify_all();
  };
  ScopedWorkingDir cwd(box.BinDir());
  ASSERT_TRUE(cwd.ok());
  LogCapture log;
  FakeSystemProbe probe;
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  core.SetQueueWarning(64 << 10, 3600 * 1000, 300);
  ScopedCoreStop stop(core, release);
  ASSERT_TRUE(core.Start());
  const KorvidCallback post = probePlugin.Callback();
  const std::string kilobyte(1024, 'k');

  for (uint64_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::unique_lock<std::mutex> lock(mu);
      released = false;
    }
    EventRecord hold;
    KorvidInitEvent(&hold, 0x1000, KORVID_CLASS_02, kHoldCode);
    ASSERT_EQ(KorvidPost(post, &hold), KORVID_POST_OK);
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(KorvidPostQueued(post, 0x1000, KORVID_CLASS_02, kCode, kilobyte.data(),
                                 static_cast<uint32_t>(kilobyte.size()), 0),
                KORVID_POST_OK);
    }
    // Cycles go by with the backlog still there: nothing is given back.
    ASSERT_TRUE(probe.WaitNowCallsAbove(probe.NowCalls() + 2));
    EXPECT_EQ(probe.ReleaseCalls(), round);
    release();
    ASSERT_TRUE(probe.WaitReleaseCallsAbove(round)) << "no release after the drain";
    ASSERT_TRUE(probe.WaitNowCallsAbove(probe.NowCalls() + 2));
    EXPECT_EQ(probe.ReleaseCalls(), round + 1);
  }
  stop.Stop();
  size_t lines = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    lines += line.text.find(
                 "event queue drained after a backlog: 3.0 MiB of free heap given "
                 "back to the system") != std::string::npos;
  }
  EXPECT_EQ(lines, 2u);
}

}  // namespace
