// The executable in console mode (-d), run as a process.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/core_version.h"

#include "tests/support/proc_status.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kStarting = "starting the core...\n";
constexpr const char* kPressAnyKey = "\npress any key to stop the core\n\n";
constexpr const char* kStopping = "\nstopping the core...\n\n";
constexpr const char* kAlreadyRunning = "Korvid is already running.  Stop Korvid first.";

enum class Invocation { kAbsolutePath, kBareNameOnPath, kRelativePath };
enum class StopBy { kKey, kEndOfInput };

struct RunCase {
  const char* name;
  Invocation invocation;
  StopBy stop;
};

class ConsoleRunTest : public testing::TestWithParam<RunCase> {};

// However it was invoked, and from wherever, the service runs in its own
// directory with the plugins beside it, and stops on a key or on the end of
// input.
TEST_P(ConsoleRunTest, RunsBesideItsPluginsAndStops) {
  const RunCase& c = GetParam();
  ServiceSandbox service;
  // A file that is not a library: the loader names it when it lists the
  // plugin folder, which shows which folder it listed.
  service.box.AddFile("plugins/bad.so", "not a library");
  const std::string elsewhere = service.box.Root() + "/elsewhere";
  fs::create_directories(elsewhere);

  ServiceProcess::Options options = service.Command({"-d"});
  switch (c.invocation) {
    case Invocation::kAbsolutePath:
      options.cwd = elsewhere;
      break;
    case Invocation::kBareNameOnPath:
      // As a shell runs it: the bare name as argv[0], found on PATH.
      options.argv[0] = "qorbserver";
      options.env =
          WithEnvironment({{"HOME", service.Home()},
                           {"PATH", elsewhere + ":" + service.box.BinDir() + ":/usr/bin:/bin"}});
      options.cwd = elsewhere;
      break;
    case Invocation::kRelativePath:
      options.argv[0] = "./bin/qorbserver";
      options.cwd = service.box.Root();
      break;
  }

  ServiceProcess process(options);
  ASSERT_TRUE(process.WaitForStdout(kPressAnyKey)) << process.Out() << process.Err();
  EXPECT_EQ(fs::canonical(service.box.BinDir()),
            fs::read_symlink("/proc/" + std::to_string(process.Pid()) + "/cwd"));
  EXPECT_FALSE(MaskHas(ProcStatusField(process.Pid(), "SigIgn"), SIGPIPE));
  EXPECT_TRUE(MaskHas(ProcStatusField(process.Pid(), "SigCgt"), SIGPIPE));

  if (c.stop == StopBy::kKey) {
    process.Write("x");
  } else {
    process.CloseStdin();
  }
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ(std::string(kStarting) + kPressAnyKey + kStopping, process.Out());
  EXPECT_NE(std::string::npos, process.Err().find("bad.so")) << process.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, ConsoleRunTest,
    testing::Values(RunCase{"AbsolutePathKey", Invocation::kAbsolutePath, StopBy::kKey},
                    RunCase{"AbsolutePathEndOfInput", Invocation::kAbsolutePath,
                            StopBy::kEndOfInput},
                    RunCase{"BareNameOnPath", Invocation::kBareNameOnPath, StopBy::kKey},
                    RunCase{"RelativePath", Invocation::kRelativePath, StopBy::kEndOfInput}),
    [](const testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

TEST(ConsoleModeTest, CoreThatDoesNotStartExitsWithOne) {
  ServiceSandbox service;
  service.box.RemovePluginDir();
  ServiceProcess process(service.Command({"-d"}));
  process.CloseStdin();
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(1, process.ExitStatus());
  EXPECT_EQ(kStarting, process.Out());
  EXPECT_NE(std::string::npos, process.Err().find("Core did not start.")) << process.Err();
}

// What the loader says about each plugin shows in console mode only with
// --verbose; without it, standard error stays as it was.
TEST(ConsoleModeTest, TheLoaderSpeaksOnlyWhenVerbose) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "plain");
    ServiceSandbox service;
    ServiceProcess process(service.Command(verbose ? std::vector<std::string>{"-d", "--verbose"}
                                                   : std::vector<std::string>{"-d"}));
    process.CloseStdin();
    ASSERT_TRUE(process.Wait());
    EXPECT_EQ(0, process.ExitStatus()) << process.Err();
    const std::string summary = "plugins in " + fs::canonical(service.box.PluginDir()).string() +
                                ": 1 loaded, 0 refused, 0 skipped\n";
    for (const std::string& text :
         {std::string(": plugin probe.so ID 0x00010000 loaded, Load took "), summary}) {
      EXPECT_EQ(process.Err().find(text) != std::string::npos, verbose) << process.Err();
    }
    if (!verbose) {
      EXPECT_EQ("", process.Err());
    }
  }
}

// The lock is per home directory: a second start beside a running instance is
// refused before it starts anything; once the first has gone, a start works.
TEST(ConsoleModeTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  ServiceSandbox service;
  ServiceProcess first(service.Command({"-d"}));
  ASSERT_TRUE(first.WaitForStdout(kPressAnyKey)) << first.Err();

  for (const char* mode : {"-d", "-f", ""}) {
    SCOPED_TRACE(mode);
    ServiceProcess second(
        service.Command(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{}));
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(255, second.ExitStatus());
    EXPECT_EQ("", second.Out());
    EXPECT_NE(std::string::npos, second.Err().find(kAlreadyRunning)) << second.Err();
  }

  first.Write("\n");
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(0, first.ExitStatus());

  ServiceProcess third(service.Command({"-d"}));
  third.CloseStdin();
  ASSERT_TRUE(third.Wait());
  EXPECT_EQ(0, third.ExitStatus()) << third.Err();
}

TEST(ConsoleModeTest, RefusedCommandLinesExitWith255) {
  struct Case {
    const char* arg;
    const char* usage;  // a piece of the usage text
  };
  for (const Case& c : {Case{"--help", "do not daemonize"}, Case{"--bogus", "--debug"},
                        Case{"-f", "cannot be combined"}}) {
    SCOPED_TRACE(c.arg);
    ServiceSandbox service;
    ServiceProcess process(service.Command({c.arg, "-d"}));
    process.CloseStdin();
    ASSERT_TRUE(process.Wait());
    EXPECT_EQ(255, process.ExitStatus());
    EXPECT_EQ(std::string::npos, process.Out().find(kStarting));
    EXPECT_NE(std::string::npos, (process.Out() + process.Err()).find(c.usage));
  }
}

// SIGINT, SIGTERM, SIGQUIT and SIGHUP (the terminal went away) stop the core
// exactly as a key does: the same texts, every plugin closed and unloaded,
// status 0.
class ConsoleSignalTest : public testing::TestWithParam<int> {};

TEST_P(ConsoleSignalTest, StopsLikeAKey) {
  ServiceSandbox service;
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  ServiceProcess process(service.Command({"-d"}, folder.Env()));
  ASSERT_TRUE(process.WaitForStdout(kPressAnyKey)) << process.Err();
  SendSignal(process.Pid(), GetParam());
  ASSERT_TRUE(process.Wait()) << process.Out() << process.Err();
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ(std::string(kStarting) + kPressAnyKey + kStopping, process.Out());
  EXPECT_EQ("Open\nClose\nUnload\n", folder.Read("calls"));
  EXPECT_EQ("", process.Err());
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleSignalTest,
                         testing::Values(SIGINT, SIGTERM, SIGQUIT, SIGHUP),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// SIGUSR1, SIGUSR2 and SIGALRM are logged and change nothing: the core runs on
// until the key, and stops as always.
class ConsoleOtherSignalTest : public testing::TestWithParam<int> {};

TEST_P(ConsoleOtherSignalTest, IsLoggedAndIgnored) {
  ServiceSandbox service;
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  ServiceProcess process(service.Command({"-d"}, folder.Env()));
  ASSERT_TRUE(process.WaitForStdout(kPressAnyKey)) << process.Err();
  const std::string warning =
      "Warning: Received signal " + std::to_string(GetParam()) + " but did nothing with it.\n";
  ASSERT_TRUE(SignalUntilSeen(process.Pid(), GetParam(),
                              [&](int ms) { return process.WaitForStderr(warning, ms); }))
      << process.Out() << process.Err();
  EXPECT_EQ("Open\n", folder.Read("calls"));
  process.Write("x");
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ(std::string(kStarting) + kPressAnyKey + kStopping, process.Out());
  EXPECT_EQ("Open\nClose\nUnload\n", folder.Read("calls"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleOtherSignalTest,
                         testing::Values(SIGUSR1, SIGUSR2, SIGALRM),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// --version needs no lock, so it also answers beside a running instance.
TEST(ConsoleModeTest, VersionPrintsTheCoreVersion) {
  ServiceSandbox service;
  ServiceProcess first(service.Command({"-d"}));
  ASSERT_TRUE(first.WaitForStdout(kPressAnyKey)) << first.Err();
  ServiceProcess version(service.Command({"--version"}));
  ASSERT_TRUE(version.Wait());
  EXPECT_EQ(0, version.ExitStatus());
  EXPECT_EQ("qorbserver " + CoreVersionText() + "\n", version.Out());
  EXPECT_EQ("", version.Err());
  first.CloseStdin();
  ASSERT_TRUE(first.Wait());
}

}  // namespace
