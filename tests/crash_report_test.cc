// The crash report of the real executable: a plugin that crashes in Open,
// Write, a Read or IOCTL call, a thread of its own or its library's
// initialiser or finaliser, or runs the dispatcher or a call thread out of
// stack, is named in one line with the event it was handed, in every run
// mode; the process still dies of the signal. A fatal signal sent from outside
// is reported as such, and a plugin's forked child that crashes leaves the
// service alone.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/notify_listener.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"

namespace {

namespace fs = std::filesystem;

// Runs the executable with a plugin that is told where to crash, then checks the reported line and
// the exit status, 128 + 11 = 139. A crash in Open is requested through the environment, as it
// happens during the start. The other crashes are requested by a one-letter command, sent only
// after the program has said that it is up. In daemon mode the line is read from syslog, and for
// Open from the foreground's standard error too; the other modes use standard error alone. A
// separate test checks that a core file is still written.
constexpr int kCrashed = 128 + SIGSEGV;

enum class Mode { kConsole, kForeground, kDaemon };
enum class Where {
  kOpen,
  kWrite,
  kRead,
  kIoctl,
  kAbort,
  kOwnThread,
  kWriteOverflow,
  kReadOverflow,
  kInit,
  kFini
};

struct CrashCase {
  // Also used as the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  Mode mode;
  Where where;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the raw bytes
// of the struct.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// The service plugin posts the events it crashes on as the crash line names
// them: its identifier 0x4B0001 as the source of queued ones, 0 for
// broadcasts.
std::string ExpectedLine(Where where) {
  const std::string head = "Crash: signal 11 (SIGSEGV) in plugin service.so ";
  switch (where) {
    case Where::kOpen:
      return head + "during its Open call";
    case Where::kWrite:
      return head + "during its Write call (event 0x00000001 from 0x004b0001, handle 0, 5 bytes)";
    case Where::kWriteOverflow:
      return head + "during its Write call (event 0x00000004 from 0x004b0001, handle 0, 0 bytes)";
    case Where::kRead:
      return head + "during its Read call (event 0x00000001 from 0x00000000, handle 8194, 1 byte)";
    case Where::kReadOverflow:
      return head + "during its Read call (event 0x00000004 from 0x00000000, handle 0, 1 byte)";
    case Where::kIoctl:
      return head + "during its IOCTL call (event 0x00000001 from 0x004b0001, handle 0, 5 bytes)";
    case Where::kAbort:
      // abort() raises the signal itself: a crash, not a signal from outside.
      return "Crash: signal 6 (SIGABRT) in plugin service.so during its Write call (event "
             "0x00000005 from 0x004b0001, handle 0, 0 bytes)";
    case Where::kOwnThread:
      return head + "on a thread of its own";
    case Where::kInit:
      return head + "while the dynamic loader opened it";
    case Where::kFini:
      return head + "while the dynamic loader closed it";
  }
  return "";
}

int ExpectedStatus(Where where) { return where == Where::kAbort ? 128 + SIGABRT : kCrashed; }

char Command(Where where) {
  switch (where) {
    case Where::kWrite:
      return 'W';
    case Where::kRead:
      return 'R';
    case Where::kIoctl:
      return 'I';
    case Where::kAbort:
      return 'A';
    case Where::kOwnThread:
      return 'T';
    case Where::kWriteOverflow:
      return 'S';
    case Where::kReadOverflow:
      return 'D';
    case Where::kOpen:
    case Where::kInit:
    case Where::kFini:
      break;
  }
  return 0;
}

// A crash before the start is reported (the plugin's Open or initialiser),
// with no command to send.
bool AtStart(Where where) { return where == Where::kOpen || where == Where::kInit; }

class CrashReportTest : public DaemonFixture, public testing::WithParamInterface<CrashCase> {
 protected:
  void SetUp() override {
    if (GetParam().mode == Mode::kDaemon) DaemonFixture::SetUp();
  }
};

TEST_P(CrashReportTest, NamesThePluginAndTheCall) {
  const CrashCase& c = GetParam();
  const std::string line = ExpectedLine(c.where);
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  std::map<std::string, std::string> env = folder.Env();
  if (c.where == Where::kOpen) env["SERVICE_PLUGIN_CRASH_OPEN"] = "1";
  if (c.where == Where::kInit) env["SERVICE_PLUGIN_CRASH_INIT"] = "1";
  if (c.where == Where::kFini) env["SERVICE_PLUGIN_CRASH_FINI"] = "1";

  if (c.mode == Mode::kDaemon) {
    auto foreground = Start(env);
    if (AtStart(c.where)) {
      // The foreground exits at once with the line and the crash's status.
      EXPECT_EQ(ExpectedStatus(c.where), foreground->ExitStatus());
      const size_t reported = foreground->Err().find(line + "\n");
      ASSERT_NE(std::string::npos, reported) << foreground->Err();
      EXPECT_LT(reported, foreground->Err().find("Daemon returned 139")) << foreground->Err();
    } else {
      ASSERT_EQ(0, foreground->ExitStatus()) << foreground->Err();
      ASSERT_TRUE(sink->WaitFor("Successfully started"));
      folder.Send(Command(c.where));
    }
    auto logged = sink->WaitFor(line);
    ASSERT_TRUE(logged);
    EXPECT_EQ(line, logged->text);
    EXPECT_EQ(LOG_CRIT, logged->priority);
    EXPECT_EQ(LOG_DAEMON >> 3, logged->facility);
    EXPECT_EQ(kIdent, logged->ident);
    EXPECT_EQ(ExpectedStatus(c.where), WaitForExit(logged->pid, kExitMillis));
    EXPECT_FALSE(fs::exists(kPidFile));
    return;
  }

  ServiceProcess process(service.Command({c.mode == Mode::kConsole ? "-d" : "-f"}, env));
  if (!AtStart(c.where)) {
    if (c.mode == Mode::kConsole) {
      ASSERT_TRUE(process.WaitForStdout("press any key")) << process.Err();
    } else {
      ASSERT_TRUE(process.WaitForStderr("Successfully started")) << process.Err();
    }
    if (c.where != Where::kFini) {
      folder.Send(Command(c.where));
    } else if (c.mode == Mode::kConsole) {
      process.Write("x");  // the stop unloads the plugin
    } else {
      SendSignal(process.Pid(), SIGTERM);
    }
  }
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(ExpectedStatus(c.where), process.ExitStatus()) << process.Err();
  EXPECT_NE(std::string::npos, process.Err().find(line + "\n")) << process.Err();
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndPlaces, CrashReportTest,
    testing::Values(CrashCase{"ConsoleOpen", Mode::kConsole, Where::kOpen},
                    CrashCase{"ConsoleWrite", Mode::kConsole, Where::kWrite},
                    CrashCase{"ConsoleRead", Mode::kConsole, Where::kRead},
                    CrashCase{"ConsoleIoctl", Mode::kConsole, Where::kIoctl},
                    CrashCase{"ConsoleAbort", Mode::kConsole, Where::kAbort},
                    CrashCase{"ConsoleOwnThread", Mode::kConsole, Where::kOwnThread},
                    CrashCase{"ConsoleWriteOverflow", Mode::kConsole, Where::kWriteOverflow},
                    CrashCase{"ConsoleReadOverflow", Mode::kConsole, Where::kReadOverflow},
                    CrashCase{"ConsoleInit", Mode::kConsole, Where::kInit},
                    CrashCase{"ConsoleFini", Mode::kConsole, Where::kFini},
                    CrashCase{"ForegroundOpen", Mode::kForeground, Where::kOpen},
                    CrashCase{"ForegroundWrite", Mode::kForeground, Where::kWrite},
                    CrashCase{"ForegroundRead", Mode::kForeground, Where::kRead},
                    CrashCase{"ForegroundOwnThread", Mode::kForeground, Where::kOwnThread},
                    CrashCase{"ForegroundFini", Mode::kForeground, Where::kFini},
                    CrashCase{"DaemonOpen", Mode::kDaemon, Where::kOpen},
                    CrashCase{"DaemonWrite", Mode::kDaemon, Where::kWrite},
                    CrashCase{"DaemonRead", Mode::kDaemon, Where::kRead},
                    CrashCase{"DaemonAbort", Mode::kDaemon, Where::kAbort},
                    CrashCase{"DaemonOwnThread", Mode::kDaemon, Where::kOwnThread},
                    CrashCase{"DaemonReadOverflow", Mode::kDaemon, Where::kReadOverflow},
                    CrashCase{"DaemonInit", Mode::kDaemon, Where::kInit}),
    [](const testing::TestParamInfo<CrashCase>& param) { return std::string(param.param.name); });

// A fatal signal that another process sends is no crash of the service: the
// line says which signal and who sent it, and, when the dispatcher is stuck
// in a plugin call (what a supervisor's watchdog kills the service for), in
// which one. The service still dies of the signal.
struct SentCase {
  const char* name;
  Mode mode;
  int sig;
  bool stalled;  // the dispatcher blocks in the plugin's Write first
};

void PrintTo(const SentCase& c, std::ostream* os) { *os << c.name; }

class SentSignalTest : public DaemonFixture, public testing::WithParamInterface<SentCase> {
 protected:
  void SetUp() override {
    if (GetParam().mode == Mode::kDaemon) DaemonFixture::SetUp();
  }
};

TEST_P(SentSignalTest, SaysWhoSentItAndWhereTheDispatcherIsStuck) {
#if defined(__SANITIZE_THREAD__)
  // Seen with a bare program that only installs a handler and is sent
  // kill -SEGV (or -ABRT) 200 times: 3 or 4 runs died of the signal with the
  // handler never called, or called and cut short.
  GTEST_SKIP() << "ThreadSanitizer runs a fault signal's handler as if the thread that got it "
                  "had faulted, and for one sent from outside it sometimes never runs it";
#endif
  const SentCase& c = GetParam();
  std::string line = "killed by signal " + std::to_string(c.sig) + " (SIG" + sigabbrev_np(c.sig) +
                     ") sent by PID " + std::to_string(getpid());
  if (c.stalled)
    line += " while the dispatcher was stalled in plugin service.so during its Write call";
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  NotifyListener notify(service.box.Root() + "/notify");
  std::map<std::string, std::string> env = folder.Env();

  std::unique_ptr<ServiceProcess> process;
  pid_t pid = 0;
  switch (c.mode) {
    case Mode::kConsole:
      process = std::make_unique<ServiceProcess>(service.Command({"-d"}, env));
      ASSERT_TRUE(process->WaitForStdout("press any key")) << process->Err();
      pid = process->Pid();
      break;
    case Mode::kForeground:
      // Under a service manager with a watchdog, as systemd runs it.
      env["NOTIFY_SOCKET"] = notify.Path();
      env["WATCHDOG_USEC"] = "300000";
      process = std::make_unique<ServiceProcess>(service.Command({"-f"}, env));
      ASSERT_TRUE(notify.WaitFor("READY=1")) << process->Err();
      pid = process->Pid();
      break;
    case Mode::kDaemon:
      ASSERT_EQ(0, Start(env)->ExitStatus());
      pid = DaemonThatLogged("Successfully started");
      ASSERT_NE(0, pid);
      break;
  }
  if (c.stalled) {
    folder.Send('B');
    ASSERT_TRUE(folder.WaitReply('b'));
    // The supervisor's watchdog would send its signal after this.
    if (c.mode == Mode::kForeground) {
      ASSERT_TRUE(notify.WaitFor("STATUS=Stalled: plugin service.so in Write")) << process->Err();
    }
  }
  SendSignal(pid, c.sig);

  if (c.mode == Mode::kDaemon) {
    auto logged = sink->WaitFor(line);
    ASSERT_TRUE(logged);
    EXPECT_EQ(line, logged->text);
    EXPECT_EQ(LOG_CRIT, logged->priority);
    EXPECT_EQ(128 + c.sig, WaitForExit(pid, kExitMillis));
    EXPECT_FALSE(fs::exists(kPidFile));
    return;
  }
  ASSERT_TRUE(process->Wait());
  EXPECT_EQ(128 + c.sig, process->ExitStatus()) << process->Err();
  EXPECT_NE(std::string::npos, process->Err().find(line + "\n")) << line << "\n" << process->Err();
  EXPECT_EQ(std::string::npos, process->Err().find("Crash:")) << process->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SentSignalTest,
    testing::Values(SentCase{"ConsoleSegvIdle", Mode::kConsole, SIGSEGV, false},
                    SentCase{"ConsoleSegvStalled", Mode::kConsole, SIGSEGV, true},
                    SentCase{"ForegroundWatchdogAbort", Mode::kForeground, SIGABRT, true},
                    SentCase{"DaemonAbortStalled", Mode::kDaemon, SIGABRT, true}),
    [](const testing::TestParamInfo<SentCase>& param) { return std::string(param.param.name); });

// A child that a plugin forks without exec inherits the service's signal
// handlers. When it crashes it just dies of the signal: the service's start
// is not reported as failed (the fork is made in Open, before the start
// status is sent), its PID file stays, and no crash is logged.
class ForkedChildTest : public DaemonFixture {};

TEST_F(ForkedChildTest, ACrashLeavesTheServiceAlone) {
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  std::map<std::string, std::string> env = folder.Env();
  env["SERVICE_PLUGIN_FORK_CRASH_OPEN"] = "1";
  auto foreground = Start(env);
  EXPECT_EQ(0, foreground->ExitStatus()) << foreground->Err();
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  EXPECT_EQ("signal 11\n", folder.Read("fork.crash"));
  EXPECT_TRUE(fs::exists(kPidFile));
  EXPECT_TRUE(Running(daemon));
  EXPECT_EQ(0, Stop(daemon));
  for (const SyslogLine& logged : sink->Lines()) {
    EXPECT_EQ(std::string::npos, logged.text.find("Crash")) << logged.pid << ": " << logged.text;
  }
  EXPECT_EQ(std::string::npos, foreground->Err().find("Crash")) << foreground->Err();
}

// A stop signal ends the child, as it would any process, and never reaches
// the service's own wait for signals.
TEST_F(ForkedChildTest, AStopSignalEndsOnlyTheChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers a signal that is not a fault and, in a child forked "
                  "from a threaded process, never runs it: the child's SIGTERM is neither "
                  "handled nor takes its default action";
#endif
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  ASSERT_EQ(0, Start(folder.Env())->ExitStatus());
  const pid_t daemon = DaemonThatLogged("Successfully started");
  ASSERT_NE(0, daemon);
  folder.Send('K');
  ASSERT_TRUE(folder.WaitReply('k'));
  EXPECT_EQ("signal 15\n", folder.Read("fork.term"));
  // The service reads its signals in order: had the child's reached it, it
  // would come before this one.
  kill(daemon, SIGHUP);
  ASSERT_TRUE(sink->WaitFor("Received signal 1 but did nothing with it.", daemon));
  EXPECT_FALSE(sink->WaitFor("Received signal 15", daemon, 0));
  EXPECT_TRUE(Running(daemon));
  EXPECT_EQ(0, Stop(daemon));
}

// The default action runs after the report: with core files allowed, one is
// written into the working directory.
TEST(CrashDumpTest, ReportLeavesTheCoreDump) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes turn core dumps off";
#else
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  // Only a pattern that begins with "core" puts the file in the working directory; a pipe or an
  // absolute path does not. An unreadable pattern file leaves the string empty, which skips the
  // test too.
  if (pattern.rfind("core", 0) != 0) GTEST_SKIP() << "core files go elsewhere: " << pattern;
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  rlimit previous;
  ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &previous));
  ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &unlimited));  // inherited by the service

  ServiceSandbox service;
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  std::map<std::string, std::string> env = folder.Env();
  env["SERVICE_PLUGIN_CRASH_OPEN"] = "1";
  ServiceProcess process(service.Command({"-d"}, env));
  const bool waited = process.Wait(60000);
  // Restored before the assertion, which may return from the test and would otherwise leave the
  // limit raised for later tests.
  setrlimit(RLIMIT_CORE, &previous);
  ASSERT_TRUE(waited);
  EXPECT_EQ(kCrashed, process.ExitStatus());
  bool dumped = false;
  for (const auto& entry : fs::directory_iterator(service.box.BinDir())) {
    // Matching the prefix accepts a plain "core" as well as a name with a suffix, such as
    // core.1234.
    dumped = dumped || entry.path().filename().string().rfind("core", 0) == 0;
  }
  EXPECT_TRUE(dumped);
#endif
}

}  // namespace
