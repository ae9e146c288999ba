// A core started as root while another user swaps names under it, as fast
// as it can, with renameat2(RENAME_EXCHANGE): the plugin file that the core
// checks and a file of that user's, or the plugin folder and a folder of that
// user's. Whatever the timing, the other user's code never runs in the core:
// its library records the user it runs as the moment it is mapped.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/plugin_sandbox.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr int kStarts = 30;

// Swaps two names in a folder for ever, as user nobody, in a child process;
// killed with the object.
class Swapper {
 public:
  Swapper(const std::string& folder, const std::string& a, const std::string& b) {
    pid_ = fork();
    if (pid_ != 0) return;
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    for (;;) {
      if (renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) != 0) _exit(3);
    }
  }
  ~Swapper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // True while the child still swaps (it exits at once on a failed swap).
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

enum class Race { kPluginFolderOpen, kParentFolderOpen, kLinkIntoTheirFolder };

struct RaceCase {
  const char* name;
  Race race;
  // What the core says at every start.
  const char* refusal;
  int status;  // the core's exit status
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class PluginRaceTest : public testing::TestWithParam<RaceCase> {};

TEST_P(PluginRaceTest, NoForeignCodeRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the race is against a core run as root";
  const RaceCase& c = GetParam();
  ServiceSandbox service;
  const std::string bin = service.box.BinDir();
  const std::string plugins = service.box.PluginDir();
  const std::string foreign = PluginSandbox::BuiltPluginDir() + "/records_user.so";
  const std::string ranAs = service.box.Root() + "/ran-as";
  // Nobody must reach the folders it swaps in.
  ASSERT_EQ(chmod(service.box.Root().c_str(), 0755), 0);
  const auto copy = [](const std::string& from, const std::string& to, uid_t owner) {
    fs::copy_file(from, to);
    ASSERT_EQ(chown(to.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  };

  std::string swapIn, a, b;
  switch (c.race) {
    case Race::kPluginFolderOpen:
      // Root's plugin and nobody's file side by side in a folder nobody may write.
      copy(plugins + "/probe.so", plugins + "/p.so", 0);
      copy(foreign, plugins + "/.theirs.so", kNobody);
      ASSERT_EQ(chmod(plugins.c_str(), 0777), 0);
      swapIn = plugins, a = "p.so", b = ".theirs.so";
      break;
    case Race::kParentFolderOpen:
      // The plugin folder and a folder of nobody's, in a parent nobody may write.
      fs::create_directory(bin + "/.theirs");
      copy(foreign, bin + "/.theirs/probe.so", kNobody);
      ASSERT_EQ(chown((bin + "/.theirs").c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(chmod(bin.c_str(), 0777), 0);
      swapIn = bin, a = "plugins", b = ".theirs";
      break;
    case Race::kLinkIntoTheirFolder:
      // Root's link to root's plugin in a folder of nobody's.
      fs::create_directory(bin + "/theirs");
      copy(plugins + "/probe.so", bin + "/theirs/p.so", 0);
      copy(foreign, bin + "/theirs/.other.so", kNobody);
      ASSERT_EQ(chown((bin + "/theirs").c_str(), kNobody, kNobody), 0);
      fs::create_symlink("../theirs/p.so", plugins + "/p.so");
      swapIn = bin + "/theirs", a = "p.so", b = ".other.so";
      break;
  }

  Swapper swapper(swapIn, a, b);
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    // Console mode with no input: the core starts and stops at once.
    ServiceProcess::Options options = service.Command({"-d"}, {{"KORVID_TEST_RAN_AS", ranAs}});
    ServiceProcess process(options);
    process.CloseStdin();
    ASSERT_TRUE(process.Wait()) << process.Err();
    EXPECT_EQ(process.ExitStatus(), c.status) << process.Err();
    EXPECT_NE(process.Err().find(c.refusal), std::string::npos) << process.Err();
    ASSERT_EQ(ReadFile(ranAs), "") << "foreign code ran in the core; its output:\n"
                                   << process.Err();
  }
  EXPECT_TRUE(swapper.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Races, PluginRaceTest,
    testing::Values(RaceCase{"PluginFolderOthersMayWrite", Race::kPluginFolderOpen,
                             "/bin/plugins has owner uid 0, group 0 and mode 0777", 1},
                    RaceCase{"ParentFolderOthersMayWrite", Race::kParentFolderOpen,
                             "/bin has owner uid 0, group 0 and mode 0777", 1},
                    RaceCase{"RootsLinkIntoAFolderOfNobodys", Race::kLinkIntoTheirFolder,
                             "/bin/theirs has owner uid 65534, group 65534 and mode 0755", 0}),
    [](const testing::TestParamInfo<RaceCase>& param) { return std::string(param.param.name); });

}  // namespace
