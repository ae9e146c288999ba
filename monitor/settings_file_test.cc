#include "monitor/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/core_settings.h"

namespace {

constexpr char kWatchOn[] =
    "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Qorb>\n";

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvid-settings-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Contents(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }
  static void Settings(bool enabled, TiXmlDocument* document) {
    BuildSettingsDocument(enabled, document);
  }

  std::string dir_;
};

TEST_F(SettingsFileTest, ReadsOnlyBoundedRegularFiles) {
  Write("small", "<Qorb/>");
  Write("at-bound", std::string(kSettingsFileMaxBytes, ' '));
  Write("over-bound", std::string(kSettingsFileMaxBytes + 1, ' '));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(symlink(Path("small").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", Path("device").c_str()), 0);
  struct Case {
    const char* name;
    bool read;
    size_t size;
  } cases[] = {
      {"small", true, 7},       {"at-bound", true, kSettingsFileMaxBytes},
      {"over-bound", false, 0}, {"dir", false, 0},
      {"fifo", false, 0},       {"link", true, 7},
      {"device", false, 0},     {"missing", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    EXPECT_EQ(ReadSettingsFile(Path(c.name), &bytes), c.read);
    if (c.read) {
      EXPECT_EQ(bytes.size(), c.size);
    }
  }
}

TEST_F(SettingsFileTest, ReplacesWithTheFilePrintingAndNoTemporaryLeft) {
  Write("core.xml", "<Other><Memory Throttling=\"0\" Extra=\"x\"/></Other><!-- gone -->");
  TiXmlDocument document;
  Settings(true, &document);
  ASSERT_TRUE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Contents("core.xml"), kWatchOn);
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});

  // A fresh file gets the mode 0666 less the umask; an existing one keeps its bits.
  const mode_t mask = umask(022);
  ASSERT_TRUE(ReplaceWithDocument(Path("fresh.xml"), document));
  ASSERT_EQ(chmod(Path("core.xml").c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceWithDocument(Path("core.xml"), document));
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat(Path("fresh.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(Path("core.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(SettingsFileTest, ReplacesASymlinkInsteadOfWritingThroughIt) {
  Write("target", "keep me");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("core.xml").c_str()), 0);
  TiXmlDocument document;
  Settings(false, &document);
  ASSERT_TRUE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Contents("target"), "keep me");
  struct stat info;
  ASSERT_EQ(lstat(Path("core.xml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(Contents("core.xml").find("Throttling=\"0\""), std::string::npos);
}

TEST_F(SettingsFileTest, AFailedWriteLeavesTheOldFileWhole) {
  // The file-size limit binds root too, unlike directory permissions: every
  // write past 16 bytes fails with EFBIG (SIGXFSZ ignored).
  Write("core.xml", "old contents that must stay");
  TiXmlDocument document;
  Settings(true, &document);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const bool replaced = ReplaceWithDocument(Path("core.xml"), document);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(Contents("core.xml"), "old contents that must stay");
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});
}

TEST_F(SettingsFileTest, FailsCleanlyWhereNothingCanBeCreated) {
  TiXmlDocument document;
  Settings(true, &document);
  EXPECT_FALSE(ReplaceWithDocument(Path("no-such-dir/core.xml"), document));
  ASSERT_EQ(mkdir(Path("core.xml").c_str(), 0755), 0);  // a directory is not replaced
  EXPECT_FALSE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});
}

TEST_F(SettingsFileTest, LeavesAFileItMayNotWriteAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file; the refusal cannot be produced";
  Write("core.xml", "frozen");
  ASSERT_EQ(chmod(Path("core.xml").c_str(), 0444), 0);
  TiXmlDocument document;
  Settings(true, &document);
  EXPECT_FALSE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Contents("core.xml"), "frozen");
}

}  // namespace
