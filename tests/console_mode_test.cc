// The executable in console mode (-d), run as a process.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kStarting = "starting the core...\n";
constexpr const char* kPressAnyKey = "\npress any key to stop the core\n\n";
constexpr const char* kStopping = "\nstopping the core...\n\n";
constexpr const char* kAlreadyRunning = "Korvid is already running.  Stop Korvid first.";

// True when the process ignores the signal (the SigIgn mask in /proc).
bool Ignores(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      const unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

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
  EXPECT_TRUE(Ignores(process.Pid(), SIGPIPE));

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

// The lock is per home directory: a second start beside a running instance is
// refused before it starts anything; once the first has gone, a start works.
TEST(ConsoleModeTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  ServiceSandbox service;
  ServiceProcess first(service.Command({"-d"}));
  ASSERT_TRUE(first.WaitForStdout(kPressAnyKey)) << first.Err();

  for (const char* mode : {"-d", ""}) {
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
  for (const Case& c : {Case{"--help", "do not daemonize"}, Case{"--bogus", "--debug"}}) {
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

}  // namespace
