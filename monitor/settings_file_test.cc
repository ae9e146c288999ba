/*
 * Runs the reading, link following, replacing and keeping of settings files against a real file
 * system. The fixture gives each test its own folder under /tmp and deletes it afterwards; tests
 * name files relative to it and pass full paths to the functions. Several list the folder at the
 * end, so that a temporary file left behind fails the test. Two tests need root and one needs an
 * ordinary user; they skip otherwise, so no single run covers everything.
 */
#include "monitor/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "monitor/core_settings.h"

namespace {

// The indented form that SaveFile prints, compared byte for byte: line breaks and the four spaces
// count, unlike in the compact stream form.
constexpr char kWatchOn[] =
    "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Qorb>\n";

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/korvid-settings-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next call looks at it. An existing file is truncated.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string too, so compare with text that is not
  // empty.
  std::string Contents(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names come in the order readdir gives them: sort them before comparing more than one.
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
  // The two sides of the bound: 1048576 bytes are read, while 1048577 are refused on the size from
  // fstat, before any read.
  Write("at-bound", std::string(kSettingsFileMaxBytes, ' '));
  Write("over-bound", std::string(kSettingsFileMaxBytes + 1, ' '));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(symlink(Path("small").c_str(), Path("link").c_str()), 0);
  // An endless device, refused by its kind before a byte is read.
  ASSERT_EQ(symlink("/dev/zero", Path("device").c_str()), 0);
  // Opening through this link fails with ENOENT, just as for a missing file, so no problem is
  // reported.
  ASSERT_EQ(symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool read;
    size_t size;
    const char* problem;
  } cases[] = {
      {"small", true, 7, ""},
      {"at-bound", true, kSettingsFileMaxBytes, ""},
      {"over-bound", false, 0, "larger than 1 MiB (1048577 bytes)"},
      {"dir", false, 0, "not a regular file but a directory"},
      {"fifo", false, 0, "not a regular file but a FIFO"},
      {"link", true, 7, ""},
      {"device", false, 0, "not a regular file but a character device"},
      {"missing", false, 0, ""},
      {"dangling", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes, problem;
    EXPECT_EQ(ReadSettingsFile(Path(c.name), &bytes, &problem), c.read);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST_F(SettingsFileTest, ATargetIsWhereTheLinksLead) {
  Write("real.xml", "x");
  ASSERT_EQ(mkdir(Path("etc").c_str(), 0755), 0);
  Write("etc/core.xml", "x");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // Each pair is a link's name and the text stored in it. For "chain" the walk reads "relative",
  // then "etc/core.xml", each joined to the folder of the link just read, and stops at the regular
  // file.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"absolute", Path("real.xml")},
      {"relative", "etc/core.xml"},  // from the link's folder, not the working one
      {"chain", "relative"},
      {"dangling", "etc/new.xml"},
      {"to-dir", "dir"},
      {"to-fifo", "fifo"},
      {"loop", "loop"},
  };
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.second.c_str(), Path(link.first).c_str()), 0) << link.first;
  }
  struct Case {
    const char* name;
    bool followed;
    std::string target;  // or what the refusal says
  } cases[] = {
      {"real.xml", true, Path("real.xml")},
      {"absent.xml", true, Path("absent.xml")},
      {"fifo", true, Path("fifo")},  // no link: whatever is there is the target
      {"absolute", true, Path("real.xml")},
      {"relative", true, Path("etc/core.xml")},
      {"chain", true, Path("etc/core.xml")},
      {"dangling", true, Path("etc/new.xml")},
      {"to-dir", false, "which is a directory"},
      {"to-fifo", false, "which is a FIFO"},
      {"loop", false, "more than 40 symbolic links lead on from it"},
  };
  // "loop" leads back to itself, so the walk makes 41 passes (links 0 to 40) before it is refused;
  // "dangling" ends at the first name that lstat cannot find.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target, refusal;
    EXPECT_EQ(SettingsFileTarget(Path(c.name), &target, &refusal), c.followed);
    if (c.followed) {
      EXPECT_EQ(target, c.target);
    } else {
      EXPECT_NE(refusal.find(c.target), std::string::npos) << refusal;
    }
  }
}

TEST_F(SettingsFileTest, ALinkOfAnotherUserIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  Write("real.xml", "x");
  ASSERT_EQ(symlink("real.xml", Path("core.xml").c_str()), 0);
  // lchown changes the link itself, where chown would change real.xml. The owner is checked before
  // the link's text is read, so a harmless destination does not help.
  ASSERT_EQ(lchown(Path("core.xml").c_str(), 1, 1), 0);
  std::string target, refusal;
  EXPECT_FALSE(SettingsFileTarget(Path("core.xml"), &target, &refusal));
  EXPECT_EQ(refusal, "the symbolic link " + Path("core.xml") +
                         " belongs to user 1, neither root nor this process's user");
}

TEST_F(SettingsFileTest, ReplacesWithTheFilePrintingAndNoTemporaryLeft) {
  // Another root, an extra attribute and a trailing comment: none may survive, because the file is
  // replaced whole and not edited.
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

TEST_F(SettingsFileTest, KeepsTheOldBytesAsBadBeforeTheRewrite) {
  Write("core.xml", "<broken");
  Write("core.xml.bad", "an older broken file");
  std::string kept;
  // link() cannot replace an existing name, so the older .bad gives way only through the rename of
  // a temporary link.
  ASSERT_TRUE(KeepAsBad(Path("core.xml"), &kept));
  EXPECT_EQ(kept, Path("core.xml.bad"));
  EXPECT_EQ(Contents("core.xml.bad"), "<broken");
  // Kept again while the file could not be rewritten: still there, once.
  ASSERT_TRUE(KeepAsBad(Path("core.xml"), &kept));
  TiXmlDocument document;
  Settings(true, &document);
  // The rewrite puts a new inode under core.xml, so the old one, shared with .bad, keeps its
  // bytes. Writing in place would have changed both names.
  ASSERT_TRUE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Contents("core.xml"), kWatchOn);
  EXPECT_EQ(Contents("core.xml.bad"), "<broken");
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"core.xml", "core.xml.bad"}));

  // Nothing to keep: no file, an empty one.
  Write("empty.xml", "");
  EXPECT_FALSE(KeepAsBad(Path("empty.xml"), &kept));
  EXPECT_FALSE(KeepAsBad(Path("absent.xml"), &kept));
  // core.xml, core.xml.bad and empty.xml: the refused calls created nothing.
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(SettingsFileTest, CopiesWhereNoHardLinkMayBeMade) {
  // Under protected hard links a user may not link a file of another user
  // that it cannot write: a service user whose core.xml belongs to root.
  std::ifstream protection("/proc/sys/fs/protected_hardlinks");
  // Stays 0 when the /proc file is missing, which skips the test.
  int protectedLinks = 0;
  protection >> protectedLinks;
  if (geteuid() != 0 || protectedLinks != 1) GTEST_SKIP() << "needs root and protected hard links";
  Write("core.xml", "<root's broken file");
  ASSERT_EQ(chmod(Path("core.xml").c_str(), 0644), 0);
  // mkdtemp made the folder for its owner only; the child must be able to create the copy in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  // Giving up root cannot be undone, so a child does it and the parent can still clean up. The
  // child answers by exit status: 0 kept, 1 not kept, 2 still privileged, 3 links not protected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string kept;
    // The group goes first: after setuid the child may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    if (link(Path("core.xml").c_str(), Path("probe").c_str()) == 0) _exit(3);  // not protected
    _exit(KeepAsBad(Path("core.xml"), &kept) && kept == Path("core.xml.bad") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Contents("core.xml.bad"), "<root's broken file");
  struct stat original, copy;
  ASSERT_EQ(stat(Path("core.xml").c_str(), &original), 0);
  ASSERT_EQ(stat(Path("core.xml.bad").c_str(), &copy), 0);
  // Different inodes show that the bytes were copied, not linked.
  EXPECT_NE(original.st_ino, copy.st_ino);
  EXPECT_EQ(copy.st_mode & 07777, 0644u);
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
  // Only the soft limit is lowered, so it can be raised again.
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The document has 81 bytes and is buffered, so the failure shows at the flush, after which the
  // temporary file is removed.
  const bool replaced = ReplaceWithDocument(Path("core.xml"), document);
  // The limit holds for the whole process, test output to a file included, so it is lifted before
  // the checks that may print.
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
  // The temporary file is written in full here; only the rename over a directory fails, and the
  // file must then be removed.
  EXPECT_FALSE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});
}

TEST_F(SettingsFileTest, LeavesAFileItMayNotWriteAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file; the refusal cannot be produced";
  Write("core.xml", "frozen");
  // The folder stays writable, so a rename over the read-only file would succeed: the access check
  // alone makes the call fail.
  ASSERT_EQ(chmod(Path("core.xml").c_str(), 0444), 0);
  TiXmlDocument document;
  Settings(true, &document);
  EXPECT_FALSE(ReplaceWithDocument(Path("core.xml"), document));
  EXPECT_EQ(Contents("core.xml"), "frozen");
}

}  // namespace
