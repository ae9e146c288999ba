// The crash report of the real executable: a plugin that crashes in Open,
// Write, a Read call, a thread of its own or its library's initialiser or
// finaliser, or runs the dispatcher or a call thread out of stack, is named in
// one line, in every run mode; the process still dies of the signal.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCrashed = 128 + SIGSEGV;

enum class Mode { kConsole, kForeground, kDaemon };
enum class Where { kOpen, kWrite, kRead, kOwnThread, kWriteOverflow, kReadOverflow, kInit, kFini };

struct CrashCase {
  const char* name;
  Mode mode;
  Where where;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

std::string ExpectedLine(Where where) {
  const std::string head = "Crash: signal 11 (SIGSEGV) in plugin service.so ";
  switch (where) {
    case Where::kOpen:
      return head + "during its Open call";
    case Where::kWrite:
    case Where::kWriteOverflow:
      return head + "during its Write call";
    case Where::kRead:
    case Where::kReadOverflow:
      return head + "during its Read call";
    case Where::kOwnThread:
      return head + "on a thread of its own";
    case Where::kInit:
      return head + "while the dynamic loader opened it";
    case Where::kFini:
      return head + "while the dynamic loader closed it";
  }
  return "";
}

char Command(Where where) {
  switch (where) {
    case Where::kWrite:
      return 'W';
    case Where::kRead:
      return 'R';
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
      EXPECT_EQ(kCrashed, foreground->ExitStatus());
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
    EXPECT_EQ(kCrashed, WaitForExit(logged->pid, kExitMillis));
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
  EXPECT_EQ(kCrashed, process.ExitStatus()) << process.Err();
  EXPECT_NE(std::string::npos, process.Err().find(line + "\n")) << process.Err();
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndPlaces, CrashReportTest,
    testing::Values(CrashCase{"ConsoleOpen", Mode::kConsole, Where::kOpen},
                    CrashCase{"ConsoleWrite", Mode::kConsole, Where::kWrite},
                    CrashCase{"ConsoleRead", Mode::kConsole, Where::kRead},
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
                    CrashCase{"DaemonOwnThread", Mode::kDaemon, Where::kOwnThread},
                    CrashCase{"DaemonReadOverflow", Mode::kDaemon, Where::kReadOverflow},
                    CrashCase{"DaemonInit", Mode::kDaemon, Where::kInit}),
    [](const testing::TestParamInfo<CrashCase>& param) { return std::string(param.param.name); });

// The default action runs after the report: with core files allowed, one is
// written into the working directory.
TEST(CrashDumpTest, ReportLeavesTheCoreDump) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes turn core dumps off";
#else
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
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
  setrlimit(RLIMIT_CORE, &previous);
  ASSERT_TRUE(waited);
  EXPECT_EQ(kCrashed, process.ExitStatus());
  bool dumped = false;
  for (const auto& entry : fs::directory_iterator(service.box.BinDir())) {
    dumped = dumped || entry.path().filename().string().rfind("core", 0) == 0;
  }
  EXPECT_TRUE(dumped);
#endif
}

}  // namespace
