// A flood of small queued events through the real executable: a plugin
// posts 16, 64 or 1,024-byte events in a loop and takes them itself at 1 ms
// per Write. The core refuses queued posts at its bound (-1) and says so,
// naming the plugin the dispatcher waits for, and survives; in builds with
// tcmalloc the process's address space is limited to 4 GiB, as
// `ulimit -v 4194304` does, and no allocation fails. Once the flood has
// drained, the heap's free memory goes back to the system and broadcasts
// get their call threads again.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/proc_status.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space and replace the heap:
// no limit, no release, and a flood no larger than three bounds.
constexpr bool kHeapOfOurOwn = false;
#else
constexpr bool kHeapOfOurOwn = true;
#endif
// A flood to a few hundred MiB and its drain, with the sanitizers on a
// loaded machine.
constexpr int kFloodMillis = 180000;

std::map<std::string, std::string> FloodEnvironment(const ServiceSandbox& service, uint32_t bytes) {
  std::map<std::string, std::string> env = {{"FLOOD_BYTES", std::to_string(bytes)},
                                            {"FLOOD_DIR", service.box.Root()}};
  if (kHeapOfOurOwn) {
    env["FLOOD_LIMIT_AS"] = "4096";
  } else {
    env["FLOOD_CAP_MIB"] = std::to_string(3 * (Core::kQueueBoundBytes >> 20));
  }
  return env;
}

// The number after `key` in the first line of out that holds it, or -1.
long NumberAfter(const std::string& out, const std::string& key) {
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size(), nullptr, 10);
}

class FloodTest : public testing::TestWithParam<uint32_t> {};

TEST_P(FloodTest, QueuedPostsAreRefusedAtTheBoundAndTheCoreSurvives) {
  const uint32_t bytes = GetParam();
  ServiceSandbox service;
  std::filesystem::copy_file(PluginSandbox::BuiltPluginDir() + "/flood_plugin.so",
                             service.box.PluginDir() + "/flood.so");
  ServiceProcess process(service.Command({"-d"}, FloodEnvironment(service, bytes)));
  ASSERT_TRUE(process.WaitForStdout("press any key", kFloodMillis)) << process.Err();
  ASSERT_TRUE(process.WaitForStdout("flood: drained\n", kFloodMillis))
      << process.Out() << process.Err();

  const std::string& out = process.Out();
  // At the first refusal the queue held the bound: what was accepted and
  // not yet delivered. Posts measure it against the dispatcher's place as
  // it published it, at most 63 events ago, and the core's own few messages
  // are in the queue too.
  const long accepted = NumberAfter(out, "flood: full after ");
  const long written = NumberAfter(out, " accepted, ");
  ASSERT_GT(accepted, 0) << out;
  const size_t held = static_cast<size_t>(accepted - written);
  const size_t perEvent = (sizeof(EventRecord) + bytes + 7) / 8 * 8;
  EXPECT_LE(held, Core::kQueueBoundEvents);
  EXPECT_LE(held * perEvent, Core::kQueueBoundBytes);
  EXPECT_GT(held + 80, std::min(Core::kQueueBoundEvents, Core::kQueueBoundBytes / perEvent));
  EXPECT_EQ(NumberAfter(out, "flood: refused "), 100000) << out;

  const std::string& err = process.Err();
  EXPECT_NE(err.find("event queue full: queued posts refused (it holds "), std::string::npos)
      << err;
  EXPECT_NE(err.find("); the dispatcher waits for plugin flood.so in Write"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("allocation failed"), std::string::npos) << err;

  process.Write("x");
  ASSERT_TRUE(process.Wait(kFloodMillis));
  EXPECT_EQ(process.ExitStatus(), 0) << process.Err();
}

INSTANTIATE_TEST_SUITE_P(PayloadBytes, FloodTest, testing::Values(16u, 64u, 1024u),
                         [](const testing::TestParamInfo<uint32_t>& bytes) {
                           return "Bytes" + std::to_string(bytes.param);
                         });

// After the flood has drained, the scheduler gives the heap's free memory
// back (the resident set falls to less than half of what the flood took it
// to), and 300 broadcasts to the plugin's own Read calls are nearly all made:
// the 32-bit core has address space left for their threads.
TEST(Flood, AfterTheDrainMemoryGoesBackAndBroadcastsAreMade) {
  ServiceSandbox service;
  std::filesystem::copy_file(PluginSandbox::BuiltPluginDir() + "/flood_plugin.so",
                             service.box.PluginDir() + "/flood.so");
  std::map<std::string, std::string> env = FloodEnvironment(service, 16);
  env["FLOOD_BROADCASTS"] = "300";
  ServiceProcess process(service.Command({"-d"}, env));
  ASSERT_TRUE(process.WaitForStdout("flood: drained\n", kFloodMillis))
      << process.Out() << process.Err();
  const long fullKib = NumberAfter(process.Out(), " written, rss ");
  ASSERT_GT(fullKib, 0) << process.Out();
  if (kHeapOfOurOwn) {
    ASSERT_TRUE(process.WaitForStderr("event queue drained after a backlog: ", kFloodMillis))
        << process.Err();
    const long nowKib = strtol(ProcStatusField(process.Pid(), "VmRSS").c_str(), nullptr, 10);
    EXPECT_LT(nowKib, fullKib / 2)
        << "resident " << nowKib << " kB after the release, " << fullKib << " kB at the bound";
  }

  std::ofstream(service.box.Root() + "/go") << "go\n";
  ASSERT_TRUE(process.WaitForStdout("flood: broadcasts made ", kFloodMillis)) << process.Err();
  const long made = NumberAfter(process.Out(), "flood: broadcasts made ");
  EXPECT_GE(made, 285) << process.Out() << process.Err();
  EXPECT_EQ(NumberAfter(process.Out(), " of 300, read "), made) << process.Out();

  process.Write("x");
  ASSERT_TRUE(process.Wait(kFloodMillis));
  EXPECT_EQ(process.ExitStatus(), 0) << process.Err();
}

}  // namespace
