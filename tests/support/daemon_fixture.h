// DaemonFixture: runs the executable in daemon mode inside a private mount
// namespace (its own /run for the PID file, its own /dev/log socket). The
// test process is a child subreaper, so each daemon becomes its child and its
// exit status can be read. TearDown kills every daemon that logged to this
// /dev/log and is still running. WaitUntilRunning and StopRunning start and
// stop a core in any of the three run modes (CoreMode).
#ifndef KORVID_TESTS_SUPPORT_DAEMON_FIXTURE_H_
#define KORVID_TESTS_SUPPORT_DAEMON_FIXTURE_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/isolated_syslog.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

// How a test runs the core: as a daemon (no switch), in the foreground (-f)
// or on a console (-d).
enum class CoreMode { kDaemon, kForeground, kConsole };

inline std::vector<std::string> CoreModeArgs(CoreMode mode) {
  if (mode == CoreMode::kForeground) return {"-f"};
  if (mode == CoreMode::kConsole) return {"-d"};
  return {};
}

// "Daemon", "Foreground", "Console": for test names.
inline std::string CoreModeName(CoreMode mode) {
  static const char* const kNames[] = {"Daemon", "Foreground", "Console"};
  return kNames[static_cast<int>(mode)];
}

class DaemonFixture : public testing::Test {
 protected:
  static constexpr const char* kPidFile = "/var/run/qorbserver.pid";
  static constexpr const char* kIdent = "qorbserver";
  // The foreground waits up to 60 s for the background's status.
  static constexpr int kForegroundMillis = 70000;
  static constexpr int kExitMillis = 20000;

  void SetUp() override {
    std::string why;
    if (!EnterIsolatedSystem(&why)) {
      GTEST_SKIP() << "daemon mode is tested only in a private mount namespace: " << why;
    }
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::error_code ignored;
    std::filesystem::remove_all(kPidFile, ignored);
    sink = std::make_unique<SyslogSink>();
  }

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
    std::filesystem::remove_all(kPidFile, ignored);
  }

  static bool Running(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
    SendSignal(daemon, sig);
    return WaitForExit(daemon, kExitMillis);
  }

  // Waits until the core that process started in `mode` runs: the console's
  // prompt, the foreground's start line, or the starter's end (status 0)
  // and the daemon's start line. The core's pid; 0 when no daemon started.
  pid_t WaitUntilRunning(CoreMode mode, ServiceProcess& process) {
    switch (mode) {
      case CoreMode::kConsole:
        EXPECT_TRUE(process.WaitForStdout("press any key to stop the core")) << process.Err();
        return process.Pid();
      case CoreMode::kForeground:
        process.CloseStdin();
        EXPECT_TRUE(process.WaitForStderr("Successfully started")) << process.Err();
        return process.Pid();
      case CoreMode::kDaemon: {
        EXPECT_TRUE(process.Wait(kForegroundMillis));
        EXPECT_EQ(0, process.ExitStatus()) << process.Err();
        // Logged before the status was sent: here already.
        const std::vector<SyslogLine> started = sink->Matching("Successfully started");
        return started.empty() ? 0 : started.back().pid;
      }
    }
    return 0;
  }

  // Stops that core as its mode is stopped (end of input on a console,
  // SIGTERM otherwise) and checks that it exits with status 0.
  void StopRunning(CoreMode mode, ServiceProcess& process, pid_t core) {
    if (mode == CoreMode::kDaemon) {
      EXPECT_EQ(0, Stop(core));
      return;
    }
    if (mode == CoreMode::kConsole) {
      process.CloseStdin();
    } else {
      SendSignal(core, SIGTERM);
    }
    ASSERT_TRUE(process.Wait());
    EXPECT_EQ(0, process.ExitStatus()) << process.Err();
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

#endif  // KORVID_TESTS_SUPPORT_DAEMON_FIXTURE_H_
