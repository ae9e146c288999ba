// Two cores of one installation never run at once: the single-instance lock
// through the real executable, in every mode, as root and as a service user
// (tests/support/isolated_user.h), for an installed core, whose lock is in
// its state folder (tests/support/installed_layout.h), and for a core run
// from a build folder, whose lock is in the home folder.
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/installed_layout.h"
#include "tests/support/isolated_user.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAlreadyRunning = "Korvid is already running.  Stop Korvid first.";
constexpr const char* kPressAnyKey = "press any key to stop the core";

enum class Place { kInstalled, kBuildFolder };
enum class Who { kRoot, kUser };

struct CoreStart {
  Place place;
  CoreMode mode;
  Who who;
};

std::string NameOf(const CoreStart& start) {
  static const char* const kPlaces[] = {"Installed", "BuildFolder"};
  static const char* const kWho[] = {"Root", "User"};
  return kPlaces[static_cast<int>(start.place)] + CoreModeName(start.mode) +
         kWho[static_cast<int>(start.who)];
}

// "HH:MM:SS: Error: TEXT\n": one error line with its time, as a terminal
// gets it.
bool IsPlainError(const std::string& line, const std::string& text) {
  const std::string rest = ": Error: " + text + "\n";
  if (line.size() != 8 + rest.size() || line.compare(8, std::string::npos, rest) != 0) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (i % 3 == 2 ? line[i] != ':' : !isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

// An empty file of root's with the given mode.
bool WriteEmpty(const std::string& path, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool done = fchmod(fd, mode) == 0;
  close(fd);
  return done;
}

// A core that runs: the console or foreground process itself, or the
// daemon that a finished starter left.
struct RunningCore {
  CoreMode mode = CoreMode::kConsole;
  std::unique_ptr<ServiceProcess> process;
  pid_t pid = 0;  // the core's: the process itself, or the daemon
};

class SingleInstanceTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (IsSkipped()) return;
    std::string why;
    user = AddIsolatedUser(&why);
    if (user == nullptr) GTEST_SKIP() << why;
    layout = MakeInstalledLayout(user->uid, user->gid, &why);
    if (layout == nullptr) GTEST_SKIP() << why;
    // The user reaches the build folder's executable and plugins.
    fs::permissions(service.box.Root(), fs::perms(0755));
  }

  ServiceProcess::Options Command(const CoreStart& start) const {
    std::vector<std::string> args = CoreModeArgs(start.mode);
    // /run is root's: the user's daemon writes its PID file at home.
    if (start.mode == CoreMode::kDaemon && start.who == Who::kUser) {
      args = {"--pid-file", user->home + "/qorbserver.pid"};
    }
    const std::string home = start.who == Who::kRoot ? service.Home() : user->home;
    ServiceProcess::Options options = service.Command(args, {{"HOME", home}});
    if (start.place == Place::kInstalled) {
      options.executable = layout->Executable();
      options.argv[0] = layout->Executable();
      options.cwd = "/";
    }
    if (start.who == Who::kUser) user->RunAs(&options);
    return options;
  }

  // Starts a core and waits until it runs.
  RunningCore Launch(const CoreStart& start) {
    RunningCore core;
    core.mode = start.mode;
    core.process = std::make_unique<ServiceProcess>(Command(start));
    core.pid = WaitUntilRunning(start.mode, *core.process);
    EXPECT_NE(0, core.pid);
    return core;
  }

  void StopCore(RunningCore& core) {
    if (core.mode == CoreMode::kDaemon && core.pid == 0) return;
    StopRunning(core.mode, *core.process, core.pid);
  }

  // Runs a start that must be refused before anything starts; its standard
  // error must hold text.
  void ExpectRefused(const CoreStart& start, const std::string& text) {
    const size_t started = sink->Matching("Successfully started").size();
    ServiceProcess refused(Command(start));
    refused.CloseStdin();
    ASSERT_TRUE(refused.Wait(kForegroundMillis));
    EXPECT_EQ(255, refused.ExitStatus()) << refused.Err();
    EXPECT_NE(std::string::npos, refused.Err().find(text)) << refused.Err();
    EXPECT_EQ(std::string::npos, refused.Out().find("starting the core")) << refused.Out();
    EXPECT_EQ(std::string::npos, refused.Err().find("loaded")) << refused.Err();
    EXPECT_EQ(started, sink->Matching("Successfully started").size());
  }

  const IsolatedUser* user = nullptr;
  const InstalledLayout* layout = nullptr;
};

class SingleInstancePairTest : public SingleInstanceTest,
                               public testing::WithParamInterface<std::pair<CoreStart, CoreStart>> {
};

// However each is started, a second core is refused while the first runs,
// and the same start works once the first has ended.
TEST_P(SingleInstancePairTest, SecondStartIsRefusedUntilTheFirstEnds) {
  const CoreStart first = GetParam().first;
  const CoreStart second = GetParam().second;
  RunningCore running = Launch(first);
  ASSERT_FALSE(HasFailure());
  ExpectRefused(second, kAlreadyRunning);
  StopCore(running);

  RunningCore after = Launch(second);
  ASSERT_FALSE(HasFailure());
  StopCore(after);
}

std::vector<std::pair<CoreStart, CoreStart>> Pairs() {
  std::vector<CoreStart> installed, buildFolder;
  for (CoreMode mode : {CoreMode::kDaemon, CoreMode::kForeground, CoreMode::kConsole}) {
    for (Who who : {Who::kRoot, Who::kUser}) installed.push_back({Place::kInstalled, mode, who});
    // From a build folder the lock is the home folder's: one user's cores.
    buildFolder.push_back({Place::kBuildFolder, mode, Who::kRoot});
  }
  std::vector<std::pair<CoreStart, CoreStart>> pairs;
  for (const std::vector<CoreStart>* starts : {&installed, &buildFolder}) {
    for (const CoreStart& a : *starts) {
      for (const CoreStart& b : *starts) pairs.emplace_back(a, b);
    }
  }
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(Starts, SingleInstancePairTest, testing::ValuesIn(Pairs()),
                         [](const testing::TestParamInfo<std::pair<CoreStart, CoreStart>>& param) {
                           return NameOf(param.param.first) + "Then" + NameOf(param.param.second);
                         });

// A lock that cannot be taken or looked at refuses the start like another
// core, with the reason; once the cause is gone, the same start works.
TEST_F(SingleInstanceTest, ALockThatCannotBeTakenRefusesTheStart) {
  const std::string homeLock = service.Home() + "/Korvid";
  const std::string userLock = user->home + "/Korvid";
  struct Case {
    const char* name;
    CoreStart start;
    std::string lock;
    const char* reason;
    std::function<void()> make, undo;
  };
  const Case cases[] = {
      {"no home folder",
       {Place::kBuildFolder, CoreMode::kDaemon, Who::kRoot},
       homeLock,
       "No such file or directory",
       [&] { fs::remove_all(service.Home()); },
       [&] { fs::create_directories(service.Home()); }},
      {"a directory",
       {Place::kBuildFolder, CoreMode::kForeground, Who::kRoot},
       homeLock,
       "not a regular file but a directory",
       [&] { fs::create_directory(homeLock); },
       [&] { fs::remove(homeLock); }},
      {"a FIFO",
       {Place::kBuildFolder, CoreMode::kConsole, Who::kRoot},
       homeLock,
       "not a regular file but a FIFO",
       [&] { ASSERT_EQ(0, mkfifo(homeLock.c_str(), 0600)); },
       [&] { fs::remove(homeLock); }},
      {"root's file in the user's home",
       {Place::kBuildFolder, CoreMode::kForeground, Who::kUser},
       userLock,
       "Permission denied",
       [&] { ASSERT_TRUE(WriteEmpty(userLock, 0600)); },
       [&] { fs::remove(userLock); }},
      {"no state folder",
       {Place::kInstalled, CoreMode::kDaemon, Who::kRoot},
       layout->LockFile(),
       "No such file or directory",
       [&] { fs::remove_all(layout->stateDir); },
       [&] {
         fs::create_directories(layout->stateDir);
         ASSERT_EQ(0, chown(layout->stateDir.c_str(), user->uid, user->gid));
       }},
      {"root's file in the state folder, for the user",
       {Place::kInstalled, CoreMode::kConsole, Who::kUser},
       layout->LockFile(),
       "Permission denied",
       [&] { ASSERT_TRUE(WriteEmpty(layout->LockFile(), 0600)); },
       [&] { fs::remove(layout->LockFile()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(c.lock, ignored);
    c.make();
    ExpectRefused(c.start, "single-instance lock " + c.lock + " cannot be taken: " + c.reason +
                               "; Korvid does not start without it");
    c.undo();
    RunningCore core = Launch(c.start);
    StopCore(core);
  }
}

// Errors written before a mode has its own log target are errors in the
// mode's form: after the journal's priority 3 when standard error is the
// journal, else with a time and the level word.
TEST(EarlyErrorTest, RefusalsAreErrorsInTheFormOfTheirMode) {
  ServiceSandbox service;
  ServiceProcess first(service.Command({"-d"}));
  ASSERT_TRUE(first.WaitForStdout(kPressAnyKey)) << first.Err();
  for (const char* mode : {"", "-f", "-d"}) {
    for (bool journal : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (journal ? " on the journal" : " on a terminal"));
      ServiceProcess::Options options =
          service.Command(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
      options.stderrIsJournal = journal;
      ServiceProcess second(options);
      second.CloseStdin();
      ASSERT_TRUE(second.Wait());
      EXPECT_EQ(255, second.ExitStatus());
      if (journal) {
        EXPECT_EQ(std::string("<3>") + kAlreadyRunning + "\n", second.Err());
      } else {
        EXPECT_TRUE(IsPlainError(second.Err(), kAlreadyRunning)) << second.Err();
      }
    }
  }
  first.CloseStdin();
  ASSERT_TRUE(first.Wait());

  ServiceSandbox homeless;
  fs::remove_all(homeless.Home());
  ServiceProcess::Options options = homeless.Command({"-f"});
  options.stderrIsJournal = true;
  ServiceProcess refused(options);
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(255, refused.ExitStatus());
  EXPECT_EQ("<3>single-instance lock " + homeless.Home() +
                "/Korvid cannot be taken: No such file or directory; Korvid does not start "
                "without it\n",
            refused.Err());
}

}  // namespace
