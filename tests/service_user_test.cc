// -u/--user: a core started as root takes its lock (and, as a daemon, its PID
// file) as root, then becomes the user, groups included, before it loads a
// plugin; the real executable in each mode, with a user of the tests' own
// (tests/support/isolated_user.h).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/isolated_user.h"
#include "tests/support/proc_status.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAlreadyRunning = "Korvid is already running.  Stop Korvid first.";

// A preloaded fault library comes before the AddressSanitizer runtime in the
// library list; tell the runtime that this is intended.
std::string AsanOptionsForPreload() {
  const char* current = getenv("ASAN_OPTIONS");
  return std::string(current != nullptr ? current : "") + ":verify_asan_link_order=0";
}

class ServiceUserTest : public DaemonFixture, public testing::WithParamInterface<CoreMode> {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (IsSkipped()) return;
    std::string why;
    user = AddIsolatedUser(&why);
    if (user == nullptr) GTEST_SKIP() << why;
    service.AddServicePlugin();
    folder = std::make_unique<ServicePluginFolder>(service.box.Root() + "/plugin");
    // The plugin, run as the user, writes what it saw here.
    fs::permissions(service.box.Root(), fs::perms(0755));
    fs::permissions(folder->Path(), fs::perms(0777));
  }

  ServiceProcess::Options Command(std::vector<std::string> args,
                                  std::map<std::string, std::string> env = {}) const {
    const std::vector<std::string> mode = CoreModeArgs(GetParam());
    args.insert(args.begin(), mode.begin(), mode.end());
    env.merge(folder->Env());
    return service.Command(args, env);
  }

  const IsolatedUser* user = nullptr;
  std::unique_ptr<ServicePluginFolder> folder;
};

// The plugin's Load already runs as the user with its groups, the process
// keeps no capability, and the lock taken as root holds.
TEST_P(ServiceUserTest, RootBecomesTheUserBeforeAPluginLoads) {
  ServiceProcess process(Command({"-u", user->name}));
  const pid_t core = WaitUntilRunning(GetParam(), process);
  ASSERT_NE(0, core);
  const std::string uid = std::to_string(user->uid), gid = std::to_string(user->gid);
  const std::string extra = std::to_string(user->extraGroup);
  EXPECT_EQ(uid + " " + uid + " " + gid + " " + gid + " " + gid + " " + extra + "\n",
            folder->Read("load.ids"));
  const std::string status = ProcStatusText(core);
  EXPECT_EQ(uid + "\t" + uid + "\t" + uid + "\t" + uid, StatusField(status, "Uid"));
  EXPECT_EQ(gid + "\t" + gid + "\t" + gid + "\t" + gid, StatusField(status, "Gid"));
  EXPECT_EQ(gid + " " + extra + " ", StatusField(status, "Groups"));
  EXPECT_EQ("0000000000000000", StatusField(status, "CapEff"));
  EXPECT_EQ("0000000000000000", StatusField(status, "CapPrm"));
  const std::string said = "running as user " + user->name + " (uid " + uid + ", gid " + gid +
                           ", groups " + gid + " " + extra + ")";
  if (GetParam() == CoreMode::kDaemon) {
    EXPECT_TRUE(sink->WaitFor(said, core));
    EXPECT_EQ(std::to_string(core) + "\n", ReadFile(kPidFile));
  } else if (GetParam() == CoreMode::kForeground) {
    EXPECT_TRUE(process.WaitForStderr(said)) << process.Err();
  }

  ServiceProcess second(service.Command({"-d"}));
  second.CloseStdin();
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(255, second.ExitStatus());
  EXPECT_NE(std::string::npos, second.Err().find(kAlreadyRunning)) << second.Err();

  StopRunning(GetParam(), process, core);
  EXPECT_EQ("Open\nClose\nUnload\n", folder->Read("calls"));
  if (GetParam() != CoreMode::kDaemon) return;
  // The user may not remove root's PID file from /run; the next start
  // finds its process gone and writes its own.
  EXPECT_TRUE(fs::exists(kPidFile));
  ServiceProcess next(Command({"-u", user->name}));
  const pid_t nextCore = WaitUntilRunning(GetParam(), next);
  ASSERT_NE(0, nextCore);
  EXPECT_EQ(std::to_string(nextCore) + "\n", ReadFile(kPidFile));
  StopRunning(GetParam(), next, nextCore);
}

// A user that cannot be had, or a switch that fails half way, refuses the
// start before any plugin is loaded.
TEST_P(ServiceUserTest, AUserThatCannotBeBecomeRefusesTheStart) {
  const std::string uid = std::to_string(user->uid);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool asUser;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no such user", {"--user", "nosuch"}, false, {}, "--user nosuch: no such user"},
      {"not root", {"-u", "root"}, true, {}, "--user root needs root: the core runs as uid " + uid},
      {"setuid fails",
       {"-u", user->name},
       false,
       {{"LD_PRELOAD", KORVID_FAIL_SETUID_LIBRARY}, {"ASAN_OPTIONS", AsanOptionsForPreload()}},
       "cannot become user " + user->name + ": setuid(" + uid +
           ") failed: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess::Options options = Command(c.args, c.env);
    if (c.asUser) user->RunAs(&options);
    ServiceProcess process(options);
    process.CloseStdin();
    ASSERT_TRUE(process.Wait(kForegroundMillis));
    EXPECT_EQ(255, process.ExitStatus()) << process.Err();
    EXPECT_NE(std::string::npos, process.Err().find(": Error: " + c.error + "\n")) << process.Err();
    EXPECT_EQ("", folder->Read("load.ids"));
    EXPECT_TRUE(sink->Matching("Successfully started").empty());
    EXPECT_FALSE(fs::exists(kPidFile));
  }
}

// Already the user: nothing to change, and the core runs.
TEST_P(ServiceUserTest, TheUserItselfMayNameItself) {
  ServiceProcess::Options options =
      Command(GetParam() == CoreMode::kDaemon
                  ? std::vector<std::string>{"-u", user->name, "--pid-file", user->home + "/q.pid"}
                  : std::vector<std::string>{"-u", user->name},
              {{"HOME", user->home}});
  user->RunAs(&options);
  ServiceProcess process(options);
  const pid_t core = WaitUntilRunning(GetParam(), process);
  ASSERT_NE(0, core);
  EXPECT_NE(std::string::npos, folder->Read("load.ids").find(std::to_string(user->uid)));
  StopRunning(GetParam(), process, core);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceUserTest,
                         testing::Values(CoreMode::kDaemon, CoreMode::kForeground,
                                         CoreMode::kConsole),
                         [](const testing::TestParamInfo<CoreMode>& param) {
                           return CoreModeName(param.param);
                         });

}  // namespace
