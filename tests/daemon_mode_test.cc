// The executable in daemon mode, run as a process inside a private mount
// namespace (its own /run for the PID file, its own /dev/log socket). The test
// process is a child subreaper, so each daemon becomes its child and its exit
// status can be read.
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

#include <gtest/gtest.h>

#include "tests/support/isolated_syslog.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPidFile = "/var/run/qorbserver.pid";
constexpr const char* kIdent = "qorbserver";
// The foreground waits up to 60 s for the background's status.
constexpr int kForegroundMillis = 70000;
constexpr int kExitMillis = 20000;

// A preloaded fault library comes before the AddressSanitizer runtime in the
// library list; tell the runtime that this is intended (other builds ignore it).
std::string AsanOptionsForPreload() {
  const char* current = getenv("ASAN_OPTIONS");
  return std::string(current != nullptr ? current : "") + ":verify_asan_link_order=0";
}
const std::string kAsanPreload = AsanOptionsForPreload();

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

bool Running(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

class DaemonModeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterIsolatedSystem(&why)) {
      GTEST_SKIP() << "daemon mode is tested only in a private mount namespace: " << why;
    }
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::error_code ignored;
    fs::remove_all(kPidFile, ignored);
    sink = std::make_unique<SyslogSink>();
  }

  // Ends every daemon this test started (they are the only senders to this
  // /dev/log) and reaps what is left.
  void TearDown() override {
    if (sink) {
      for (const SyslogLine& line : sink->Lines()) {
        if (line.ident == kIdent && line.pid > 0 && Running(line.pid)) {
          kill(line.pid, SIGKILL);
          WaitForExit(line.pid, kExitMillis);
        }
      }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    sink.reset();
    std::error_code ignored;
    fs::remove_all(kPidFile, ignored);
  }

  // Runs a daemon start to the end of its foreground process.
  std::unique_ptr<ServiceProcess> Start(std::map<std::string, std::string> env = {}) {
    auto foreground = std::make_unique<ServiceProcess>(service.Command({}, std::move(env)));
    EXPECT_TRUE(foreground->Wait(kForegroundMillis));
    return foreground;
  }

  // The pid of the daemon that logged text.
  pid_t DaemonThatLogged(const std::string& text) {
    auto line = sink->WaitFor(text);
    return line ? line->pid : 0;
  }

  // Signals the daemon and returns its exit status.
  int Stop(pid_t daemon, int sig = SIGTERM) {
    kill(daemon, sig);
    return WaitForExit(daemon, kExitMillis);
  }

  // The lines of one process, as "priority text".
  std::vector<std::string> LinesOf(pid_t pid) {
    std::vector<std::string> texts;
    for (const SyslogLine& line : sink->Lines()) {
      if (line.pid == pid) texts.push_back(std::to_string(line.priority) + " " + line.text);
    }
    return texts;
  }

  ServiceSandbox service;
  std::unique_ptr<SyslogSink> sink;
};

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
  const unsigned long long ignored =
      strtoull(ProcStatusField(daemon, "SigIgn").c_str(), nullptr, 16);
  EXPECT_TRUE((ignored >> (SIGPIPE - 1)) & 1) << "SIGPIPE is not ignored";

  EXPECT_EQ(0, Stop(daemon));
  EXPECT_EQ((std::vector<std::string>{"6 Successfully started", "6 Received signal 15, Exiting...",
                                      "6 Done"}),
            LinesOf(daemon));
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
// foreground, while the background carries on until a signal ends it; the
// path it could not create is left alone.
TEST_F(DaemonModeTest, PidFileThatCannotBeCreatedGivesStatusOne) {
  ASSERT_EQ(0, mkdir(kPidFile, 0755));
  auto foreground = Start();
  EXPECT_EQ(1, foreground->ExitStatus());
  EXPECT_NE(std::string::npos, foreground->Err().find("Daemon returned 1")) << foreground->Err();

  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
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
// anyway and still ends in order on a stop signal (taken with sigwait).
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
  EXPECT_EQ((std::vector<std::string>{"3 " + failure[0].text, "6 Successfully started",
                                      "6 Received signal 15, Exiting...", "6 Done"}),
            LinesOf(daemon));
  EXPECT_FALSE(fs::exists(kPidFile));
}

TEST_F(DaemonModeTest, FailedForkExitsWithErrno) {
  auto foreground =
      Start({{"LD_PRELOAD", KORVID_FAIL_FORK_LIBRARY}, {"ASAN_OPTIONS", kAsanPreload}});
  EXPECT_EQ(EAGAIN, foreground->ExitStatus()) << foreground->Err();
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_FALSE(fs::exists(kPidFile));
}

}  // namespace
