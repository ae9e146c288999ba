// Memory throttling with real plugins: the episode state machine driven
// reading by reading, and the scheduler's heap readings refusing video posts.
#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "tests/monitor_fixture.h"
#include "tests/support/fake_system_probe.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/working_dir.h"

namespace {

constexpr int32_t kT = 1700000000;
constexpr int32_t kNoEpisode = INT32_MIN;  // expected lastLowMemoryTime 0

struct Reading {
  bool over;
  int32_t at;       // seconds after kT
  int32_t episode;  // expected lastLowMemoryTime afterwards, as seconds after kT
};

struct Scenario {
  const char* name;
  std::vector<Reading> readings;
  std::vector<std::string> messages;  // Write deliveries, described
};

// Feeds readings straight into UpdateThrottling on a started core. With
// watching off in core.xml the scheduler takes no readings of its own, so
// the test thread is the only one that drives the state.
TEST(Throttling, EpisodesFollowTheStateTable) {
  const std::string low = std::string("text:") + kLowText;
  const std::string ok = std::string("text:") + kOkText;
  const Scenario scenarios[] = {
      {"not over without an episode", {{false, 0, kNoEpisode}, {false, 100, kNoEpisode}}, {}},
      {"further over readings post nothing",
       {{true, 0, 0}, {true, 1, 1}, {true, 30, 30}},
       {low, Notice(1, kT)}},
      {"the hold time ends it at T+60, not T+59",
       {{true, 0, 0}, {false, 1, 0}, {false, 59, 0}, {false, 60, kNoEpisode}},
       {low, Notice(1, kT), ok, Notice(0, kT)}},
      {"the end notice carries the latest over reading",
       {{true, 0, 0}, {true, 10, 10}, {false, 69, 10}, {false, 70, kNoEpisode}},
       {low, Notice(1, kT), ok, Notice(0, kT + 10)}},
      {"alternating readings keep one episode",
       {{true, 0, 0}, {false, 3, 0}, {true, 6, 6}, {false, 9, 6}, {true, 12, 12}, {false, 15, 12}},
       {low, Notice(1, kT)}},
      {"a clock gone back keeps the episode",
       {{true, 0, 0}, {false, -100, 0}, {false, 59, 0}, {false, 60, kNoEpisode}},
       {low, Notice(1, kT), ok, Notice(0, kT)}},
      {"a new episode after one ended",
       {{true, 0, 0}, {false, 60, kNoEpisode}, {true, 61, 61}},
       {low, Notice(1, kT), ok, Notice(0, kT), low, Notice(1, kT + 61)}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    PluginSandbox box;
    box.AddProbe("listener.so", Listener(0x1000));
    box.AddFile("core.xml", kCoreXmlOff);
    ScopedWorkingDir cwd(box.BinDir());
    ASSERT_TRUE(cwd.ok());
    FakeSystemProbe probe;
    Core core(box.Executable());
    core.SetSystemProbe(&probe);
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    for (const Reading& r : s.readings) {
      core.UpdateThrottling(r.over, kT + r.at);
      EXPECT_EQ(core.VideoThrottled(), r.over) << "at T" << std::showpos << r.at;
      EXPECT_EQ(core.LastLowMemoryTime(), r.episode == kNoEpisode ? 0 : kT + r.episode)
          << "at T" << std::showpos << r.at;
    }
    // Posts are delivered in order: once the marker has arrived, everything
    // the readings posted has too.
    const std::string marker = "end of readings";
    core.PostText(wxString(marker));
    EXPECT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
      return HasWrite(calls, "listener.so", "text:" + marker);
    }));
    stop.Stop();
    EXPECT_EQ(WritesBefore(box, "listener.so", marker), s.messages);
  }
}

// A post from a plugin thread while the core throttles.
int32_t PostFrom(const Probe& plugin, uint32_t source, uint32_t flags, uint32_t code) {
  EventRecord event = {};
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.source = source;
  event.flags = flags;
  event.code = code;
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 99};
  plugin.Callback()(&event, &reply);
  return reply.result;
}

// Throttling times are 32-bit seconds: in January 2038 they wrap from
// INT32_MAX to INT32_MIN, and the hold is measured across the wrap.
TEST(Throttling, TheHoldIsMeasuredAcrossTheWrapOfThe32BitClock) {
  struct Case {
    const char* name;
    int32_t over;     // the episode's latest over-limit reading
    int32_t notOver;  // the next reading, not over the limit
    bool ends;
  } cases[] = {
      {"60 s across the wrap", INT32_MAX - 10, INT32_MIN + 49, true},
      {"59 s across the wrap", INT32_MAX - 10, INT32_MIN + 48, false},
      {"1 s across the wrap", INT32_MAX, INT32_MIN, false},
      {"back 105 s across the wrap", INT32_MIN + 5, INT32_MAX - 99, false},
      {"60 s up to the last second", INT32_MAX - 60, INT32_MAX, true},
      {"60 s past -1", -1, 59, true},
      {"far apart, no wrap", kT, kT + 1000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never started: the messages are refused, the state is what counts.
    Core core(wxFileName(wxString("/nonexistent/bin/qorbserver-test")));
    core.UpdateThrottling(true, c.over);
    core.UpdateThrottling(false, c.notOver);
    EXPECT_FALSE(core.VideoThrottled());
    EXPECT_EQ(core.LastLowMemoryTime(), c.ends ? 0 : c.over);
  }
}

TEST(Throttling, AReadingOverTheLimitRefusesVideoPostsUntilOneIsNot) {
  PluginSandbox box;
  Probe& listener = box.AddProbe("listener.so", Listener(0x1000));
  ScopedWorkingDir cwd(box.BinDir());  // no core.xml: watching is on
  ASSERT_TRUE(cwd.ok());
  FakeSystemProbe probe;
  probe.totalRam = 1ull << 30;  // heap limit 1 GiB
  probe.allocated = (1ull << 30) + 1;
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());

  // The first cycle reports the state before its reading, then the reading
  // starts an episode.
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return HasWrite(calls, "listener.so", Notice(1, kT));
  })) << "writes: "
      << testing::PrintToString([&] {
           std::vector<std::string> d;
           for (const ProbeCall& c : box.CallsOf("listener.so", PROBE_WRITE))
             d.push_back(Describe(c));
           return d;
         }());
  const std::vector<ProbeCall> writes = box.CallsOf("listener.so", PROBE_WRITE);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(
      writes[0].payload,
      "<?xml ?><Qorb><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"1700000000\" /></Qorb>");
  EXPECT_EQ(writes[0].source, KORVID_CORE_ID);
  EXPECT_EQ(writes[0].flags, KORVID_CLASS_04);
  EXPECT_EQ(Describe(writes[1]), std::string("text:") + kLowText);
  EXPECT_EQ(writes[1].flags, KORVID_CLASS_40);
  EXPECT_EQ(
      writes[2].payload,
      "<?xml ?><Qorb><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000000\" /></Qorb>");
  EXPECT_TRUE(HasRoutedDocument(box.Calls(), "listener.so", kSettingsPostedOn));
  EXPECT_TRUE(core.VideoThrottled());

  const uint32_t video = KORVID_CODE_VIDEO_BIT | 0x5;
  EXPECT_EQ(PostFrom(listener, 0x1000, KORVID_CLASS_01, video), KORVID_POST_THROTTLED);
  EXPECT_EQ(PostFrom(listener, 0x1000, KORVID_CLASS_02, video), KORVID_POST_OK);
  EXPECT_EQ(PostFrom(listener, 0x1000, KORVID_CLASS_01, 0x5), KORVID_POST_OK);

  // A reading equal to the limit is not over it. The next clock reading
  // comes a cycle later, after that reading was applied.
  probe.allocated = 1ull << 30;
  const uint64_t readings = probe.AllocatedCalls();
  probe.now = kT + 1;
  ASSERT_TRUE(probe.WaitAllocatedCallsAbove(readings));
  ASSERT_TRUE(probe.WaitNowCallsAbove(probe.NowCalls()));
  EXPECT_FALSE(core.VideoThrottled());
  EXPECT_EQ(core.LastLowMemoryTime(), kT);  // the episode goes on for the hold time
  EXPECT_EQ(PostFrom(listener, 0x1000, KORVID_CLASS_01, video), KORVID_POST_OK);
  stop.Stop();
}

TEST(Throttling, NoReadingMeansNoThrottling) {
  PluginSandbox box;
  box.AddProbe("listener.so", Listener(0x1000));
  ScopedWorkingDir cwd(box.BinDir());
  ASSERT_TRUE(cwd.ok());
  FakeSystemProbe probe;
  probe.allocated = ~0ull;
  probe.allocatedOk = false;  // as in the sanitizer builds, which have no tcmalloc
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(probe.WaitAllocatedCallsAbove(0));
  probe.now = kT + 1;
  ASSERT_TRUE(probe.WaitAllocatedCallsAbove(1));
  ASSERT_TRUE(probe.WaitNowCallsAbove(probe.NowCalls()));
  EXPECT_FALSE(core.VideoThrottled());
  core.PostText(wxString("marker"));
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return HasWrite(calls, "listener.so", "text:marker");
  }));
  stop.Stop();
  EXPECT_EQ(WritesBefore(box, "listener.so", "marker"), std::vector<std::string>{Notice(0, kT)});
}

}  // namespace
