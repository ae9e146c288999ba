// The executable in daemon mode, run as a process inside a private mount
// namespace (tests/support/daemon_fixture.h).
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_version.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/isolated_syslog.h"
#include "tests/support/proc_status.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

// The lines of the daemon as LinesOf gives them, with the loader's Load time
// (which a loaded machine may make more than 0 ms) written as N.
std::vector<std::string> WithoutLoadTimes(std::vector<std::string> lines) {
  const std::string words = "Load took ";
  for (std::string& line : lines) {
    const size_t at = line.find(words);
    if (at == std::string::npos) continue;
    const size_t digits = at + words.size();
    const size_t end = line.find_first_not_of("0123456789", digits);
    line.replace(digits, (end == std::string::npos ? line.size() : end) - digits, "N");
  }
  return lines;
}

// The daemon's identity line, the first line of every start.
std::string IdentityLine(const ServiceSandbox& service, pid_t daemon) {
  const std::string bin = fs::canonical(service.box.BinDir()).string();
  return "6 qorbserver " + CoreVersionText() + " starting: PID " + std::to_string(daemon) +
         ", user " + (geteuid() == 0 ? "root" : std::to_string(geteuid())) +
         ", mode daemon, plugins " + bin + "/plugins, settings " + bin +
         "/core.xml, memory watched";
}

// What the loader logs at start for the sandbox's one probe.
std::vector<std::string> LoaderLines(const ServiceSandbox& service) {
  return {"6 plugin probe.so ID 0x00010000 loaded, Load took N ms",
          "6 plugins in " + fs::canonical(service.box.PluginDir()).string() +
              ": 1 loaded, 0 refused, 0 skipped"};
}

// A preloaded fault library comes before the AddressSanitizer runtime in the
// library list; tell the runtime that this is intended (other builds ignore it).
std::string AsanOptionsForPreload() {
  const char* current = getenv("ASAN_OPTIONS");
  return std::string(current != nullptr ? current : "") + ":verify_asan_link_order=0";
}
const std::string kAsanPreload = AsanOptionsForPreload();

using DaemonModeTest = DaemonFixture;

// The foreground exits 0 once the background has logged its start; the
// background runs in its own directory with the PID file, logs to syslog as
// "qorbserver" (facility daemon), and shuts down in order on SIGTERM.
TEST_F(DaemonModeTest, StartsThenStopsOnSigterm) {
  auto foreground = Start();
  ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();

  // Already there when the foreground has gone: no waiting.
  const std::vector<SyslogLine> started = sink->Matching("Successfully started");
  ASSERT_EQ(1u, started.size());
  const SyslogLine& line = started[0];
  const pid_t daemon = line.pid;
  EXPECT_EQ(kIdent, line.ident);
  EXPECT_EQ(LOG_DAEMON >> 3, line.facility);
  EXPECT_EQ(LOG_INFO, line.priority);
  EXPECT_NE(foreground->Pid(), daemon);
  EXPECT_EQ(std::to_string(daemon) + "\n", ReadFile(kPidFile));

  EXPECT_EQ(fs::canonical(service.box.BinDir()),
            fs::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"));
  EXPECT_EQ("0022", ProcStatusField(daemon, "Umask"));
  // Caught by a handler that does nothing, not ignored: an ignored signal
  // would stay ignored in the programs that plugins start.
  EXPECT_FALSE(MaskHas(ProcStatusField(daemon, "SigIgn"), SIGPIPE));
  EXPECT_TRUE(MaskHas(ProcStatusField(daemon, "SigCgt"), SIGPIPE));

  EXPECT_EQ(0, Stop(daemon));
  std::vector<std::string> expected = {IdentityLine(service, daemon)};
  const std::vector<std::string> loader = LoaderLines(service);
  expected.insert(expected.end(), loader.begin(), loader.end());
  expected.insert(expected.end(),
                  {"6 Successfully started", "6 Received signal 15, Exiting...", "6 Done"});
  EXPECT_EQ(expected, WithoutLoadTimes(LinesOf(daemon)));
  EXPECT_FALSE(fs::exists(kPidFile));
}

// The background process holds the single-instance lock for its whole life.
TEST_F(DaemonModeTest, SecondStartIsRefusedWhileTheDaemonRuns) {
  auto foreground = Start();
  ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);

  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"-d"}}) {
    SCOPED_TRACE(args.empty() ? "daemon mode" : "console mode");
    ServiceProcess second(service.Command(args));
    second.CloseStdin();
    ASSERT_TRUE(second.Wait(kForegroundMillis));
    EXPECT_EQ(255, second.ExitStatus());
    EXPECT_NE(std::string::npos,
              second.Err().find("Korvid is already running.  Stop Korvid first."))
        << second.Err();
  }
  EXPECT_EQ(1u, sink->Matching("Successfully started").size());
  EXPECT_TRUE(Running(daemon));

  ASSERT_EQ(0, Stop(daemon));
  auto again = Start();
  EXPECT_EQ(0, again->ExitStatus()) << again->Err();
  const std::vector<SyslogLine> started = sink->Matching("Successfully started");
  ASSERT_EQ(2u, started.size());
  EXPECT_EQ(0, Stop(started[1].pid));
}

// A PID file that cannot be created is reported as status 1 to the
// foreground once the core has started, with the daemon's PID, while the
// background carries on until a signal ends it; the path it could not create
// is left alone.
TEST_F(DaemonModeTest, PidFileThatCannotBeCreatedGivesStatusOne) {
  ASSERT_EQ(0, mkdir(kPidFile, 0755));
  auto foreground = Start();
  EXPECT_EQ(1, foreground->ExitStatus());
  // The status waits for the start: its line is here already.
  const std::vector<SyslogLine> started = sink->Matching("Successfully started");
  ASSERT_EQ(1u, started.size());
  const pid_t daemon = started[0].pid;
  EXPECT_NE(std::string::npos, foreground->Err().find(": Error: Daemon returned 1\n"))
      << foreground->Err();
  EXPECT_NE(std::string::npos,
            foreground->Err().find(": Warning: the daemon runs on as PID " +
                                   std::to_string(daemon) + ", without a PID file\n"))
      << foreground->Err();

  auto failure = sink->Matching("Could not create PID file");
  ASSERT_FALSE(failure.empty());
  EXPECT_EQ(LOG_ERR, failure.back().priority);
  EXPECT_NE(std::string::npos, failure.back().text.find("(error ")) << failure.back().text;
  EXPECT_TRUE(Running(daemon));

  EXPECT_EQ(0, Stop(daemon, SIGINT));
  EXPECT_TRUE(sink->WaitFor("Received signal 2, Exiting...", daemon));
  EXPECT_TRUE(sink->WaitFor("Done", daemon));
  EXPECT_TRUE(fs::is_directory(kPidFile));
}

// A PID file that names a running core of this installation (here one whose
// lock is in another home folder) ends the new daemon before it loads a
// plugin, and says which PID runs.
TEST_F(DaemonModeTest, PidFileOfARunningCoreRefusesTheDaemon) {
  auto first = Start();
  ASSERT_EQ(0, first->ExitStatus()) << first->Err();
  const pid_t running = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, running);

  const std::string otherHome = service.box.Root() + "/other-home";
  fs::create_directories(otherHome);
  auto second = Start({{"HOME", otherHome}});
  EXPECT_EQ(255, second->ExitStatus());
  const std::string refusal = "Korvid is already running as PID " + std::to_string(running) +
                              " (PID file " + kPidFile + ").  Stop Korvid first.";
  EXPECT_NE(std::string::npos, second->Err().find(": Error: " + refusal + "\n")) << second->Err();
  EXPECT_NE(std::string::npos, second->Err().find("Daemon returned 255")) << second->Err();
  auto line = sink->WaitFor(refusal);
  ASSERT_TRUE(line);
  EXPECT_EQ(std::vector<std::string>{"3 " + refusal}, LinesOf(line->pid));
  EXPECT_EQ(255, WaitForExit(line->pid, kExitMillis));

  EXPECT_TRUE(Running(running));
  EXPECT_EQ(std::to_string(running) + "\n", ReadFile(kPidFile));
  EXPECT_EQ(0, Stop(running));
}

// What else a PID file may name: a process of another program (the file is
// left over: replaced), a core of another folder or something that is no
// PID (left alone: status 1, the daemon runs on without its file).
TEST_F(DaemonModeTest, APidFileOfAnotherProcessIsReplacedOrLeft) {
  ServiceSandbox elsewhere;
  auto other = std::make_unique<ServiceProcess>(elsewhere.Command({}));
  ASSERT_TRUE(other->Wait(kForegroundMillis));
  ASSERT_EQ(0, other->ExitStatus()) << other->Err();
  const pid_t otherCore = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, otherCore);
  const std::string otherFile = ReadFile(kPidFile);
  ASSERT_EQ(std::to_string(otherCore) + "\n", otherFile);

  ServiceProcess::Options sleep;
  sleep.executable = "/bin/sleep";
  sleep.argv = {"sleep", "60"};
  sleep.env = WithEnvironment({});
  ServiceProcess sleeper(sleep);
  struct Case {
    const char* name;
    std::string content;
    bool replaced;
  };
  const Case cases[] = {
      {"another program", std::to_string(sleeper.Pid()) + "\n", true},
      {"a core of another folder", otherFile, false},
      {"no number", "qorbserver\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(kPidFile) << c.content; }
    const size_t before = sink->Matching("Successfully started").size();
    auto foreground = Start();
    EXPECT_EQ(c.replaced ? 0 : 1, foreground->ExitStatus()) << foreground->Err();
    const std::vector<SyslogLine> started = sink->Matching("Successfully started");
    ASSERT_EQ(before + 1, started.size());
    const pid_t daemon = started.back().pid;
    EXPECT_EQ(c.replaced ? std::to_string(daemon) + "\n" : c.content, ReadFile(kPidFile));
    EXPECT_EQ(0, Stop(daemon));
  }
  EXPECT_EQ(0, Stop(otherCore));
}

// --pid-file: a path of the operator's choice, relative to where the daemon
// was started; written and removed like the default one.
TEST_F(DaemonModeTest, PidFileOptionNamesTheFile) {
  fs::create_directories(service.box.Root() + "/run");
  auto foreground =
      std::make_unique<ServiceProcess>(service.Command({"--pid-file", "run/core.pid"}));
  ASSERT_TRUE(foreground->Wait(kForegroundMillis));
  ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  const std::string file = service.box.Root() + "/run/core.pid";
  EXPECT_EQ(std::to_string(daemon) + "\n", ReadFile(file));
  EXPECT_FALSE(fs::exists(kPidFile));
  EXPECT_EQ(0, Stop(daemon));
  EXPECT_FALSE(fs::exists(file));
}

// When the starter's standard error is the journal (a service manager
// started the daemon), the system log brings the daemon's lines there: the
// starter copies none of them, and its own lines carry their priority.
TEST_F(DaemonModeTest, NoLineIsCopiedToAJournal) {
  for (bool pidFileFails : {false, true}) {
    SCOPED_TRACE(pidFileFails ? "status 1" : "status 0");
    if (pidFileFails) {
      ASSERT_EQ(0, mkdir(kPidFile, 0755));
    }
    ServiceProcess::Options options = service.Command({});
    options.stderrIsJournal = true;
    ServiceProcess foreground(options);
    ASSERT_TRUE(foreground.Wait(kForegroundMillis));
    const std::vector<SyslogLine> started = sink->Matching("Successfully started");
    ASSERT_FALSE(started.empty());
    const pid_t daemon = started.back().pid;
    if (pidFileFails) {
      EXPECT_EQ(1, foreground.ExitStatus());
      EXPECT_EQ("<3>Daemon returned 1\n<4>the daemon runs on as PID " + std::to_string(daemon) +
                    ", without a PID file\n",
                foreground.Err());
    } else {
      EXPECT_EQ(0, foreground.ExitStatus());
      EXPECT_EQ("", foreground.Err());
    }
    EXPECT_EQ(0, Stop(daemon));
  }
  EXPECT_EQ(2u, sink->Matching("Successfully started").size());
  fs::remove(kPidFile);
}

// After a crash or kill -9 the PID file and the lock file name a process
// that is gone; the next start clears both and writes its own PID file.
TEST_F(DaemonModeTest, StartAfterKillNineWorks) {
  auto first = Start();
  ASSERT_EQ(0, first->ExitStatus()) << first->Err();
  const pid_t crashed = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, crashed);
  kill(crashed, SIGKILL);
  ASSERT_EQ(128 + SIGKILL, WaitForExit(crashed, kExitMillis));
  ASSERT_TRUE(fs::exists(kPidFile));

  auto second = Start();
  ASSERT_EQ(0, second->ExitStatus()) << second->Err();
  const std::vector<SyslogLine> started = sink->Matching("Successfully started");
  ASSERT_EQ(2u, started.size());
  const pid_t daemon = started[1].pid;
  EXPECT_EQ(std::to_string(daemon) + "\n", ReadFile(kPidFile));
  EXPECT_EQ(0, Stop(daemon, SIGQUIT));
  EXPECT_TRUE(sink->WaitFor("Received signal 3, Exiting...", daemon));
}

// A core that does not start: status 3, then the shutdown without waiting for
// a signal.
TEST_F(DaemonModeTest, CoreThatDoesNotStartGivesStatusThree) {
  service.box.RemovePluginDir();
  auto foreground = Start();
  EXPECT_EQ(3, foreground->ExitStatus());
  EXPECT_NE(std::string::npos, foreground->Err().find("Daemon returned 3")) << foreground->Err();

  auto failure = sink->WaitFor("Service routine did not start.");
  ASSERT_TRUE(failure);
  EXPECT_EQ(LOG_ERR, failure->priority);
  EXPECT_EQ(0, WaitForExit(failure->pid, kExitMillis));
  EXPECT_TRUE(sink->WaitFor("Done", failure->pid));
  EXPECT_TRUE(sink->Matching("Successfully started").empty());
  EXPECT_FALSE(fs::exists(kPidFile));
}

// When libdaemon cannot route the signals, the daemon reports status 2, runs
// anyway and still ends in order on a stop signal (recorded by a handler of
// its own that the main thread looks at).
TEST_F(DaemonModeTest, UnroutedSignalsGiveStatusTwoAndStillStop) {
  auto foreground =
      Start({{"LD_PRELOAD", KORVID_FAIL_SIGNAL_INIT_LIBRARY}, {"ASAN_OPTIONS", kAsanPreload}});
  EXPECT_EQ(2, foreground->ExitStatus());
  EXPECT_NE(std::string::npos, foreground->Err().find("Daemon returned 2")) << foreground->Err();

  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  auto failure = sink->Matching("Could not register signal handlers");
  ASSERT_EQ(1u, failure.size());
  EXPECT_EQ(LOG_ERR, failure[0].priority);

  EXPECT_EQ(0, Stop(daemon));
  std::vector<std::string> expected = {"3 " + failure[0].text, IdentityLine(service, daemon)};
  const std::vector<std::string> loader = LoaderLines(service);
  expected.insert(expected.end(), loader.begin(), loader.end());
  expected.insert(expected.end(),
                  {"6 Successfully started", "6 Received signal 15, Exiting...", "6 Done"});
  EXPECT_EQ(expected, WithoutLoadTimes(LinesOf(daemon)));
  EXPECT_FALSE(fs::exists(kPidFile));
}

TEST_F(DaemonModeTest, FailedForkExitsWithErrno) {
  auto foreground =
      Start({{"LD_PRELOAD", KORVID_FAIL_FORK_LIBRARY}, {"ASAN_OPTIONS", kAsanPreload}});
  EXPECT_EQ(EAGAIN, foreground->ExitStatus()) << foreground->Err();
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_FALSE(fs::exists(kPidFile));
}

// SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are logged and change nothing; the
// daemon still stops in order.
TEST_F(DaemonModeTest, OtherSignalsAreLoggedAndIgnored) {
  auto foreground = Start();
  ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    const std::string text = "Received signal " + std::to_string(sig) + " but did nothing with it.";
    std::optional<SyslogLine> warning;
    ASSERT_TRUE(SignalUntilSeen(daemon, sig, [&](int ms) {
      warning = sink->WaitFor(text, daemon, ms);
      return warning.has_value();
    })) << sig;
    EXPECT_EQ(LOG_WARNING, warning->priority);
  }
  EXPECT_TRUE(Running(daemon));
  EXPECT_TRUE(fs::exists(kPidFile));
  EXPECT_EQ(0, Stop(daemon));
  EXPECT_TRUE(sink->WaitFor("Done", daemon));
  EXPECT_FALSE(fs::exists(kPidFile));
}

// Until the status is sent, the daemon's lines also show on the foreground's
// standard error, before the foreground's own verdict.
TEST_F(DaemonModeTest, StartLinesShowWhereTheDaemonWasStarted) {
  auto foreground = Start();
  ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  EXPECT_NE(std::string::npos, foreground->Err().find(": Info: Successfully started\n"))
      << foreground->Err();
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  // After the status, nothing more reaches the terminal.
  SendSignal(daemon, SIGHUP);
  ASSERT_TRUE(sink->WaitFor("Received signal 1", daemon));
  ASSERT_TRUE(foreground->Wait());  // reads what reached its pipe meanwhile
  EXPECT_EQ(std::string::npos, foreground->Err().find("Received signal")) << foreground->Err();
  EXPECT_EQ(0, Stop(daemon));
}

// A start that fails says why where it was started: the folder and the
// system's reason, then the daemon's error, then the status.
TEST_F(DaemonModeTest, FailedStartShowsItsReasonWithTheStatus) {
  struct Case {
    const char* name;
    bool asFile;  // a file where the folder should be
    const char* reason;
  };
  for (const Case& c : {Case{"missing", false, "No such file or directory"},
                        Case{"a file", true, "Not a directory"}}) {
    SCOPED_TRACE(c.name);
    service.box.RemovePluginDir();
    if (c.asFile) service.box.AddFile("plugins", "not a folder");
    auto foreground = Start();
    EXPECT_EQ(3, foreground->ExitStatus());
    const std::string& err = foreground->Err();
    const size_t folder =
        err.find(": Error: plugin folder " + service.box.PluginDir() + " cannot be listed: ");
    const size_t reason = err.find(c.reason);
    const size_t routine = err.find(": Error: Service routine did not start.");
    const size_t status = err.find("Daemon returned 3");
    ASSERT_NE(std::string::npos, folder) << err;
    EXPECT_LT(folder, reason) << err;
    EXPECT_LT(reason, routine) << err;
    EXPECT_LT(routine, status) << err;
    auto failure = sink->WaitFor(c.reason);
    ASSERT_TRUE(failure);
    EXPECT_EQ(LOG_ERR, failure->priority);
    EXPECT_EQ(0, WaitForExit(failure->pid, kExitMillis));
    std::error_code ignored;
    fs::remove_all(service.box.PluginDir(), ignored);
  }
}

}  // namespace
