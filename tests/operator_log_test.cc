// The log lines that tell an operator what the core does, through the real
// executable: the identity line, the throttling lines, --log-level, the
// date of foreground lines, the daemon's warning without /dev/log, and the
// lines plugins write with KorvidLog in each mode.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/core_version.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/operator_support.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

bool HasLine(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex("(^|\n)" + pattern + "\n"));
}

const char kClock[] = "[0-9]{2}:[0-9]{2}:[0-9]{2}";
const char kDated[] = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

void AddLogPlugin(ServiceSandbox& service) {
  fs::copy_file(PluginSandbox::BuiltPluginDir() + "/log_plugin.so",
                service.box.PluginDir() + "/log.so");
}

void Stop(ServiceProcess& process) {
  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
}

// The first line names the settings file itself, not the link to it.
TEST(OperatorLogTest, TheIdentityLineNamesTheSettingsFileBehindItsLink) {
  ServiceSandbox service;
  fs::create_directories(service.box.Root() + "/etc");
  std::ofstream(service.box.Root() + "/etc/korvid.xml")
      << "<Qorb><Memory Throttling=\"0\"/></Qorb>";
  fs::create_symlink("../etc/korvid.xml", service.box.BinDir() + "/core.xml");
  ServiceProcess process(service.Command({"-f"}));
  ASSERT_TRUE(process.WaitForStderr("Successfully started")) << process.Err();
  Stop(process);
  const std::string root = fs::canonical(service.box.Root()).string();
  const std::string identity = "qorbserver " + CoreVersionText() + " starting: PID " +
                               std::to_string(process.Pid()) + ", user " +
                               (geteuid() == 0 ? "root" : std::to_string(geteuid())) +
                               ", mode foreground, plugins " + root + "/bin/plugins, settings " +
                               root + "/etc/korvid.xml, memory not watched";
  // The first line of all, dated.
  EXPECT_TRUE(std::regex_search(process.Err(), std::regex(std::string("^") + kDated + ": Info: ")))
      << process.Err();
  EXPECT_EQ(process.Err().find(": Info: " + identity + "\n"), process.Err().find(": Info: "))
      << process.Err();
}

// --log-level in the foreground: the core's own lines and the plugins'
// (KorvidLog) follow it; plain lines carry the date, journal lines the
// priority.
TEST(OperatorLogTest, ForegroundLinesFollowTheLogLevel) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool journal;
    std::vector<std::string> present, absent;
  };
  const std::string d = kDated;
  const Case cases[] = {
      {"default",
       {"-f"},
       false,
       {d + ": Info: Successfully started", d + ": Notice: logplugin: from Load",
        d + ": Warning: logplugin: from a thread, 1 of 2"},
       {"logplugin: a debug line"}},
      {"debug",
       {"-f", "--log-level", "debug"},
       false,
       {d + ": Debug: logplugin: a debug line", d + ": Info: Successfully started"},
       {}},
      {"warning",
       {"-f", "--log-level", "warning"},
       false,
       {d + ": Warning: logplugin: from a thread, 1 of 2"},
       {"Successfully started", "logplugin: from Load"}},
      {"error", {"-f", "--log-level", "error"}, false, {}, {"Successfully started", "logplugin"}},
      {"journal",
       {"-f"},
       true,
       {"<6>Successfully started", "<5>logplugin: from Load",
        "<4>logplugin: from a thread, 1 of 2"},
       {"logplugin: a debug line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox service;
    AddLogPlugin(service);
    ServiceProcess::Options options = service.Command(c.args);
    options.stderrIsJournal = c.journal;
    ServiceProcess process(options);
    // The control socket is made after the start, Successfully started or
    // not: once it answers, every start-up line is out.
    const Finished status = RunUntilStatus(service, 0);
    if (status.status != 0) process.Wait(2000);
    ASSERT_EQ(0, status.status) << status.err << process.Err() << " exited " << process.Exited()
                                << " status " << process.ExitStatus();
    Stop(process);
    for (const std::string& line : c.present) {
      EXPECT_TRUE(HasLine(process.Err(), line)) << line << "\n" << process.Err();
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(std::string::npos, process.Err().find(text)) << text << "\n" << process.Err();
    }
  }
}

// Console mode: plugin lines with the time of day, as the core's own.
TEST(OperatorLogTest, ConsolePluginLinesCarryTheTimeOfDay) {
  ServiceSandbox service;
  AddLogPlugin(service);
  ServiceProcess process(service.Command({"-d"}));
  ASSERT_TRUE(process.WaitForStdout("press any key")) << process.Err();
  process.CloseStdin();
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  const std::string c = kClock;
  EXPECT_TRUE(HasLine(process.Err(), c + ": Notice: logplugin: from Load")) << process.Err();
  EXPECT_TRUE(HasLine(process.Err(), c + ": Warning: logplugin: from a thread, 1 of 2"))
      << process.Err();
  EXPECT_EQ(std::string::npos, process.Err().find("debug line"));
  // The console shows no informational lines of the core's by default.
  EXPECT_EQ(std::string::npos, process.Err().find("starting: PID"));
}

// The heap over its limit: a warning with the reading and the limit; back
// under it for a minute: a notice. A preloaded library gives the core a
// machine of 128 MiB and a clock the test moves on.
TEST(OperatorLogTest, ThrottlingStartAndEndAreLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds have no heap reading (no tcmalloc)";
#endif
  ServiceSandbox service;
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  const std::string clock = service.box.Root() + "/clock";
  std::ofstream(clock) << "0\n";
  std::map<std::string, std::string> env = folder.Env();
  env.insert({{"LD_PRELOAD", KORVID_SMALL_MACHINE_LIBRARY},
              {"KORVID_TEST_RAM_MIB", "128"},
              {"KORVID_TEST_CLOCK_FILE", clock}});
  ServiceProcess process(service.Command({"-f"}, env));
  ASSERT_TRUE(process.WaitForStderr("Successfully started")) << process.Err();

  folder.Send('H');
  ASSERT_TRUE(folder.WaitReply('h'));
  ASSERT_TRUE(
      process.WaitForStderr(" MiB, over the limit of 128 MiB; video events are refused "
                            "until it has stayed below for a minute\n"))
      << process.Err();
  EXPECT_TRUE(HasLine(process.Err(), std::string(kDated) +
                                         ": Warning: memory is low: the heap holds 2[0-9]{2} MiB, "
                                         "over the limit of 128 MiB; video events are refused "
                                         "until it has stayed below for a minute"))
      << process.Err();
  const Finished status = RunToEnd(service, {"--status"});
  EXPECT_NE(std::string::npos, status.out.find("memory:          watched; THROTTLING video since "))
      << status.out;

  folder.Send('F');
  ASSERT_TRUE(folder.WaitReply('f'));
  std::ofstream(clock) << "120\n";
  ASSERT_TRUE(
      process.WaitForStderr(", under the limit of 128 MiB for a minute; video events are "
                            "taken again\n"))
      << process.Err();
  EXPECT_TRUE(HasLine(process.Err(), std::string(kDated) +
                                         ": Notice: memory is fine again: the heap holds [0-9]+ "
                                         "MiB, under the limit of 128 MiB for a minute; video "
                                         "events are taken again"))
      << process.Err();
  Stop(process);
}

using OperatorDaemonTest = DaemonFixture;

// Daemon mode: a plugin's lines go to the system log under the core's
// identity, with their priorities; the identity line is there too.
TEST_F(OperatorDaemonTest, PluginLinesGoToTheSystemLog) {
  AddLogPlugin(service);
  auto foreground = Start();
  ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  auto warning = sink->WaitFor("logplugin: from a thread, 1 of 2", daemon);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(LOG_WARNING, warning->priority);
  EXPECT_EQ(kIdent, warning->ident);
  EXPECT_EQ(LOG_DAEMON >> 3, warning->facility);
  auto notice = sink->WaitFor("logplugin: from Load", daemon);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(LOG_NOTICE, notice->priority);
  EXPECT_TRUE(sink->Matching("logplugin: a debug line").empty());
  EXPECT_EQ(1u, sink->Matching("starting: PID " + std::to_string(daemon) + ", ").size());
  EXPECT_EQ(0, Stop(daemon));
}

// Without a system log the starter says so on its terminal, before the
// fork, and points at -f.
TEST_F(OperatorDaemonTest, StartingWithoutASystemLogWarnsOnTheTerminal) {
  sink.reset();  // no /dev/log
  auto foreground = Start();
  EXPECT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  EXPECT_NE(std::string::npos,
            foreground->Err().find("no system log listens on /dev/log: the daemon's lines after "
                                   "its start will be lost; run it with -f to log to standard "
                                   "error"))
      << foreground->Err();
  // No log to find it by: the PID file names it.
  const pid_t daemon = static_cast<pid_t>(atol(ReadFile(kPidFile).c_str()));
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(0, Stop(daemon));
}

}  // namespace
