// The signal state that the service hands on to plugins, in each run mode:
// no stop signal blocked on any thread that calls into plugins (main thread,
// dispatcher, call thread) nor in the programs a plugin starts (fork and exec,
// posix_spawn), and SIGPIPE caught by the service rather than ignored, so
// that an exec'd program gets its default action back.
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/proc_status.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"

namespace {

enum class Mode { kConsole, kForeground, kDaemon };

class SignalStateTest : public DaemonFixture, public testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kDaemon) DaemonFixture::SetUp();
  }
};

TEST_P(SignalStateTest, PluginsAndTheirProgramsSeeNoBlockedOrIgnoredSignals) {
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  std::unique_ptr<ServiceProcess> process;
  pid_t pid = 0;
  switch (GetParam()) {
    case Mode::kConsole:
      process = std::make_unique<ServiceProcess>(service.Command({"-d"}, folder.Env()));
      ASSERT_TRUE(process->WaitForStdout("press any key")) << process->Err();
      pid = process->Pid();
      break;
    case Mode::kForeground:
      process = std::make_unique<ServiceProcess>(service.Command({"-f"}, folder.Env()));
      ASSERT_TRUE(process->WaitForStderr("Successfully started")) << process->Err();
      pid = process->Pid();
      break;
    case Mode::kDaemon:
      process = Start(folder.Env());
      ASSERT_EQ(0, process->ExitStatus()) << process->Err();
      pid = DaemonThatLogged("Successfully started");
      ASSERT_NE(0, pid);
      break;
  }

  folder.Send('M');
  ASSERT_TRUE(folder.WaitReply('w'));
  ASSERT_TRUE(folder.WaitReply('r'));
  // INT TERM QUIT HUP, each 0 when not blocked.
  EXPECT_EQ("0000\n", folder.Read("mask.open")) << "main thread (Open)";
  EXPECT_EQ("0000\n", folder.Read("mask.write")) << "dispatcher (Write)";
  EXPECT_EQ("0000\n", folder.Read("mask.read")) << "call thread (Read)";

  for (const char* program : {"fork.status", "spawn.status"}) {
    SCOPED_TRACE(program);
    const std::string status = folder.Read(program);
    ASSERT_FALSE(StatusField(status, "SigBlk").empty()) << status;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) {
      EXPECT_FALSE(MaskHas(StatusField(status, "SigBlk"), sig)) << sig;
      EXPECT_FALSE(MaskHas(StatusField(status, "SigIgn"), sig)) << sig;
    }
  }
  EXPECT_TRUE(MaskHas(ProcStatusField(pid, "SigCgt"), SIGPIPE));
  EXPECT_FALSE(MaskHas(ProcStatusField(pid, "SigIgn"), SIGPIPE));

  if (GetParam() == Mode::kConsole) {
    process->Write("x");
    ASSERT_TRUE(process->Wait());
    EXPECT_EQ(0, process->ExitStatus());
  } else if (GetParam() == Mode::kForeground) {
    SendSignal(pid, SIGTERM);
    ASSERT_TRUE(process->Wait());
    EXPECT_EQ(0, process->ExitStatus());
  } else {
    EXPECT_EQ(0, Stop(pid));
  }
  EXPECT_EQ("Open\nClose\nUnload\n", folder.Read("calls"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SignalStateTest,
                         testing::Values(Mode::kConsole, Mode::kForeground, Mode::kDaemon),
                         [](const testing::TestParamInfo<Mode>& param) {
                           switch (param.param) {
                             case Mode::kConsole:
                               return "Console";
                             case Mode::kForeground:
                               return "Foreground";
                             case Mode::kDaemon:
                               return "Daemon";
                           }
                           return "";
                         });

}  // namespace
