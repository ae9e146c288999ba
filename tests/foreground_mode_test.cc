// The executable in foreground mode (-f), run as a process under a stand-in
// for the service manager's notification socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/notify_listener.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

constexpr const char* kReady = "READY=1";
constexpr const char* kStopping = "STOPPING=1";
constexpr const char* kPing = "WATCHDOG=1";

class ForegroundModeTest : public testing::Test {
 protected:
  ForegroundModeTest()
      : folder(service.box.Root() + "/plugin"), notify(service.box.Root() + "/notify") {
    service.AddServicePlugin();
  }

  ServiceProcess::Options Command(std::map<std::string, std::string> env = {}) {
    env.merge(folder.Env());
    env.emplace("NOTIFY_SOCKET", notify.Path());
    return service.Command({"-f"}, env);
  }

  bool HasLineStartingWith(const std::string& prefix) {
    for (const std::string& line : notify.Lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  ServiceSandbox service;
  ServicePluginFolder folder;
  NotifyListener notify;
};

class ForegroundStopTest : public ForegroundModeTest, public testing::WithParamInterface<int> {};

// Readiness once the core runs, no end on end of input, SIGHUP, SIGUSR1,
// SIGUSR2 and SIGALRM only logged, and a stop signal takes the whole stop
// (Close, Unload) with status 0.
TEST_P(ForegroundStopTest, RunsWithoutInputUntilAStopSignal) {
  const int sig = GetParam();
  ServiceProcess process(Command());
  process.CloseStdin();
  ASSERT_TRUE(notify.WaitFor(kReady)) << process.Err();
  // Logged before READY=1 was sent, so it is in the pipe already.
  EXPECT_TRUE(process.WaitForStderr(": Info: Successfully started")) << process.Err();
  EXPECT_TRUE(HasLineStartingWith("STATUS=Running, plugins loaded: 2"));
  EXPECT_EQ("Open\n", folder.Read("calls"));

  for (int other : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    const std::string warning =
        ": Warning: Received signal " + std::to_string(other) + " but did nothing with it.";
    EXPECT_TRUE(SignalUntilSeen(process.Pid(), other, [&](int ms) {
      return process.WaitForStderr(warning, ms);
    })) << process.Err();
  }
  EXPECT_EQ("Open\n", folder.Read("calls"));

  SendSignal(process.Pid(), sig);
  EXPECT_TRUE(notify.WaitFor(kStopping));
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ("Open\nClose\nUnload\n", folder.Read("calls"));
  EXPECT_NE(std::string::npos,
            process.Err().find("Received signal " + std::to_string(sig) + ", Exiting..."))
      << process.Err();
  EXPECT_NE(std::string::npos, process.Err().find(": Info: Done")) << process.Err();
  EXPECT_EQ("", process.Out());
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ForegroundStopTest, testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// With standard error on the journal, each line is the bare text after its
// syslog priority, which the journal takes as the line's level.
TEST_F(ForegroundModeTest, JournalLinesCarryTheirPriority) {
  ServiceProcess::Options options = Command();
  options.stderrIsJournal = true;
  ServiceProcess process(options);
  ASSERT_TRUE(notify.WaitFor(kReady)) << process.Err();
  SendSignal(process.Pid(), SIGHUP);
  ASSERT_TRUE(process.WaitForStderr("<4>Received signal 1 but did nothing with it.\n"))
      << process.Err();
  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus());
  EXPECT_NE(std::string::npos, process.Err().find("<6>Successfully started\n")) << process.Err();
  EXPECT_NE(std::string::npos, process.Err().find("<6>Done\n")) << process.Err();
}

// The watchdog is pinged while the core is healthy; once the dispatcher has
// been inside one Write for longer than the interval, a warning names the
// plugin and the call and the pings stop; they resume when the call returns.
TEST_F(ForegroundModeTest, WatchdogPingsStopWhileAPluginBlocksInWrite) {
  constexpr int kIntervalMillis = 400;
  ServiceProcess process(Command({{"WATCHDOG_USEC", std::to_string(kIntervalMillis * 1000)}}));
  ASSERT_TRUE(notify.WaitFor(kReady)) << process.Err();
  ASSERT_TRUE(notify.WaitFor(kPing)) << process.Err();

  folder.Send('B');
  ASSERT_TRUE(folder.WaitReply('b'));
  ASSERT_TRUE(process.WaitForStderr(
      ": Warning: the dispatcher has been in plugin service.so in Write for "))
      << process.Err();
  EXPECT_NE(std::string::npos, process.Err().find("the supervisor is no longer told"));
  EXPECT_TRUE(notify.WaitFor("STATUS=Stalled: plugin service.so in Write"));
  // The scheduler sent its last ping before it logged the warning: every
  // ping it sent is in the socket now. A healthy core pings every half
  // interval, so three intervals without one show that the pings stopped.
  notify.Skip();
  EXPECT_FALSE(notify.WaitFor(kPing, 3 * kIntervalMillis));

  folder.Send('U');
  EXPECT_TRUE(notify.WaitFor(kPing)) << process.Err();
  EXPECT_TRUE(process.WaitForStderr("plugin service.so returned from Write after"))
      << process.Err();

  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
}

// Without NOTIFY_SOCKET the mode runs and stops the same way, silently.
TEST_F(ForegroundModeTest, RunsWithoutAServiceManager) {
  std::map<std::string, std::string> env = folder.Env();
  ServiceProcess process(service.Command({"--foreground"}, env));
  ASSERT_TRUE(process.WaitForStderr("Successfully started")) << process.Err();
  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ("Open\nClose\nUnload\n", folder.Read("calls"));
  EXPECT_TRUE(notify.Lines().empty());
}

TEST_F(ForegroundModeTest, CoreThatDoesNotStartExitsWithOne) {
  service.box.RemovePluginDir();
  ServiceProcess process(Command());
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(1, process.ExitStatus());
  EXPECT_NE(std::string::npos, process.Err().find(": Error: Core did not start.")) << process.Err();
  EXPECT_FALSE(HasLineStartingWith(kReady));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An operator's broken core.xml, reached through a link as in the packages:
// the service names the file the operator edits (the link's target) and what
// is wrong with it, before it reports its start; keeps the operator's bytes
// as core.xml.bad; and starts with the default, which it writes in place of
// the broken file.
TEST_F(ForegroundModeTest, ABrokenSettingFileIsReportedBeforeTheStartAndKeptAsBad) {
  const std::string file = service.box.Root() + "/etc/core.xml";
  const std::string broken = "<Qorb><Memory Throttling=\"0\"></Qorb>";
  service.box.AddFile("../etc/core.xml", broken);
  ASSERT_EQ(symlink("../etc/core.xml", (service.box.BinDir() + "/core.xml").c_str()), 0);
  ServiceProcess process(Command());
  ASSERT_TRUE(notify.WaitFor(kReady)) << process.Err();
  // Logged before READY=1 was sent, so it is in the pipe already.
  ASSERT_TRUE(process.WaitForStderr(": Info: Successfully started")) << process.Err();
  const size_t warning = process.Err().find(": Warning: settings file " + file + ": ");
  ASSERT_NE(warning, std::string::npos) << process.Err();
  EXPECT_LT(warning, process.Err().find(": Info: Successfully started")) << process.Err();
  EXPECT_NE(process.Err().find("; memory is watched (the default); the old file is kept as " +
                               file + ".bad\n"),
            std::string::npos)
      << process.Err();
  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ(broken, ReadFile(file + ".bad"));
  EXPECT_NE(std::string::npos, ReadFile(file).find("Throttling=\"1\"")) << ReadFile(file);
}

// A core run as root refuses a plugin file that others may write, names it
// and its mode, and runs with the rest.
TEST_F(ForegroundModeTest, AsRootAPluginFileOthersMayWriteIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the check applies to a core run as root";
  const std::string plugin = service.box.PluginDir() + "/probe.so";
  ASSERT_EQ(chmod(plugin.c_str(), 0666), 0);
  ServiceProcess process(Command());
  ASSERT_TRUE(notify.WaitFor(kReady)) << process.Err();
  EXPECT_TRUE(process.WaitForStderr(
      ": Error: plugin probe.so refused: the core runs as root, and " + plugin +
      " has owner uid 0 and mode 0666; a plugin, and every folder on the way to it, must "
      "belong to root and be writable by no one else\n"))
      << process.Err();
  EXPECT_TRUE(HasLineStartingWith("STATUS=Running, plugins loaded: 1"));
  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_EQ("Open\nClose\nUnload\n", folder.Read("calls"));
}

}  // namespace
