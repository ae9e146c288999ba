// The scheduler thread with real plugins and a fake clock: start-up Read
// calls, clock jumps, watching switched off, and stopping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "monitor/scheduler_thread.h"
#include "tests/monitor_fixture.h"
#include "tests/support/fake_system_probe.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/working_dir.h"

namespace {

constexpr time_t kT = 1700000000;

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
  for (time_t offset : {2, -1, 0, -1, 1, -2}) {  // differences +2, -3, +1, -1, +2, -3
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

}  // namespace
