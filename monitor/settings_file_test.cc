#include "monitor/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "monitor/core_settings.h"

namespace {

constexpr uid_t kNobody = 65534;
// A group of nobody's in the tests below (none of the system's own).
constexpr gid_t kServiceGroup = 4242;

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
    std::sort(names.begin(), names.end());
    return names;
  }
  struct stat Stat(const std::string& name) const {
    struct stat info = {};
    EXPECT_EQ(stat(Path(name).c_str(), &info), 0) << name;
    return info;
  }

  std::string dir_;
};

// Runs body in a child process as user nobody, with kServiceGroup among its
// groups, and returns the child's exit code (body's result, or 100+ when the
// change of user failed).
int AsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const gid_t groups[] = {kServiceGroup};
    if (setgroups(1, groups) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

TEST_F(SettingsFileTest, ReadsOnlyBoundedRegularFiles) {
  Write("small", "<Qorb/>");
  Write("at-bound", std::string(kSettingsFileMaxBytes, ' '));
  Write("over-bound", std::string(kSettingsFileMaxBytes + 1, ' '));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(symlink(Path("small").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", Path("device").c_str()), 0);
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
    SettingsFile file(Path(c.name));
    ASSERT_TRUE(file.Found()) << file.Refusal();
    std::string bytes, problem;
    EXPECT_EQ(file.Read(&bytes, &problem), c.read);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST_F(SettingsFileTest, ThePathIsWhereTheLinksLead) {
  ASSERT_EQ(mkdir(Path("etc").c_str(), 0755), 0);
  Write("etc/core.xml", "x");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"absolute", Path("etc/core.xml")},
      {"relative", "etc/core.xml"},  // from the link's folder, not the working one
      {"chain", "relative"},
      {"dangling", "etc/new.xml"},
      {"loop", "loop"},
  };
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.second.c_str(), Path(link.first).c_str()), 0) << link.first;
  }
  struct Case {
    const char* name;
    std::string path;  // or what the refusal says
    bool found;
  } cases[] = {
      {"etc/core.xml", Path("etc/core.xml"), true},
      {"absent.xml", Path("absent.xml"), true},
      {"absolute", Path("etc/core.xml"), true},
      {"relative", Path("etc/core.xml"), true},
      {"chain", Path("etc/core.xml"), true},
      {"dangling", Path("etc/new.xml"), true},
      {"loop", "more than 40 symbolic links lead on from " + Path("loop"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile file(Path(c.name));
    EXPECT_EQ(file.Found(), c.found);
    EXPECT_EQ(c.found ? file.Path() : file.Refusal(), c.path);
  }
}

TEST_F(SettingsFileTest, WritesOnlyBytesThatDifferAndKeepsTheMode) {
  const std::string on = SettingsFileBytes(true), off = SettingsFileBytes(false);
  EXPECT_EQ(on,
            "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
            "</Qorb>\n");
  Write("core.xml", "<Other><Memory Throttling=\"0\" Extra=\"x\"/></Other><!-- gone -->");
  ASSERT_EQ(chmod(Path("core.xml").c_str(), 0640), 0);
  {
    SettingsFile file(Path("core.xml"));
    std::string bytes, problem;
    ASSERT_TRUE(file.Read(&bytes, &problem));
    EXPECT_EQ(file.Write(off), SettingsFile::Written::kWritten);
  }
  EXPECT_EQ(Contents("core.xml"), off);
  EXPECT_EQ(Stat("core.xml").st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});  // no temporary left

  // The same bytes again: the file is not touched (same inode, same time).
  const struct stat before = Stat("core.xml");
  {
    SettingsFile file(Path("core.xml"));
    std::string bytes, problem;
    ASSERT_TRUE(file.Read(&bytes, &problem));
    EXPECT_EQ(file.Write(off), SettingsFile::Written::kUnchanged);
  }
  const struct stat after = Stat("core.xml");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A fresh file gets the mode 0666 less the umask.
  const mode_t mask = umask(022);
  EXPECT_EQ(SettingsFile(Path("fresh.xml")).Write(on), SettingsFile::Written::kWritten);
  umask(mask);
  EXPECT_EQ(Stat("fresh.xml").st_mode & 07777, 0644u);
  EXPECT_EQ(Contents("fresh.xml"), on);
}

// The packaged layout: the file root:GROUP 0664 in a folder root:GROUP 0775.
// Root rewrites it, and so does a member of GROUP that is not root, and the
// file keeps its owner, group and mode either way (written in place: a new
// file would belong to the writer); a file of the writer's own, with its
// group, is replaced by rename.
TEST_F(SettingsFileTest, KeepsOwnerGroupAndModeAsRootAndAsAServiceUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away and to change user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("etc").c_str(), 0775), 0);
  ASSERT_EQ(chown(Path("etc").c_str(), 0, kServiceGroup), 0);
  ASSERT_EQ(chmod(Path("etc").c_str(), 0775), 0);
  const auto layOut = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    Write(name, "<Qorb><Memory Throttling=\"0\"/></Qorb>");
    ASSERT_EQ(chown(Path(name).c_str(), owner, group), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
  };
  const std::string on = SettingsFileBytes(true);
  struct Case {
    const char* name;
    bool asNobody;
    uid_t owner;
    gid_t group;
    bool sameInode;
  } cases[] = {
      {"root, the packaged file", false, 0, kServiceGroup, true},
      {"the service user, the packaged file", true, 0, kServiceGroup, true},
      {"the service user, a file of its own", true, kNobody, kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layOut("etc/core.xml", c.owner, c.group, 0664);
    const ino_t inode = Stat("etc/core.xml").st_ino;
    const auto write = [&] {
      SettingsFile file(Path("etc/core.xml"));
      if (!file.Found()) return 2;
      return file.Write(on) == SettingsFile::Written::kWritten ? 0 : 1;
    };
    EXPECT_EQ(c.asNobody ? AsNobody(write) : write(), 0);
    const struct stat info = Stat("etc/core.xml");
    EXPECT_EQ(Contents("etc/core.xml"), on);
    EXPECT_EQ(info.st_uid, c.owner);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    EXPECT_EQ(info.st_ino == inode, c.sameInode);
  }
  // A file with another hard link is never written in place: the link would
  // change too (as root in a folder that its group may write, a way to make
  // root write any file).
  layOut("etc/core.xml", 0, kServiceGroup, 0664);
  ASSERT_EQ(link(Path("etc/core.xml").c_str(), Path("other").c_str()), 0);
  EXPECT_EQ(SettingsFile(Path("etc/core.xml")).Write(on), SettingsFile::Written::kWritten);
  EXPECT_EQ(Contents("other"), "<Qorb><Memory Throttling=\"0\"/></Qorb>");
}

// Whose folders and links the walk trusts: root's and the process user's,
// and a folder its group may write when the process is in that group; as
// root, also the settings file's own folder writable by its group.
TEST_F(SettingsFileTest, FollowsOnlyFoldersAndLinksNobodyElseMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away and to change user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const auto folder = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    ASSERT_EQ(mkdir(Path(name).c_str(), mode), 0);
    ASSERT_EQ(chown(Path(name).c_str(), owner, group), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
  };
  folder("service", 0, kServiceGroup, 0775);  // the packaged /etc/korvid
  folder("staff", 0, 50, 0775);               // writable by a group nobody is not in
  folder("open", 0, 0, 0777);
  folder("sticky", 0, 0, 01777);
  folder("theirs", 1, 1, 0755);
  folder("open/below", 0, 0, 0755);
  ASSERT_EQ(symlink("service/core.xml", Path("link-of-root").c_str()), 0);
  ASSERT_EQ(symlink("service/core.xml", Path("link-of-1").c_str()), 0);
  ASSERT_EQ(lchown(Path("link-of-1").c_str(), 1, 1), 0);
  const std::string staff =
      "the folder " + Path("staff") + " has owner uid 0, group 50 and mode 0775";
  const std::string open = "the folder " + Path("open") + " has owner uid 0, group 0 and mode 0777";
  const std::string sticky =
      "the folder " + Path("sticky") + " has owner uid 0, group 0 and mode 1777";
  const std::string theirs =
      "the folder " + Path("theirs") + " has owner uid 1, group 1 and mode 0755";
  const std::string link1 = "the symbolic link " + Path("link-of-1") + " belongs to uid 1";
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> expected = {
      {"service/core.xml", {"", ""}},        {"staff/core.xml", {"", staff}},
      {"open/core.xml", {open, open}},       {"open/below/core.xml", {open, open}},
      {"sticky/core.xml", {sticky, sticky}},  // a name to create: sticky protects nothing
      {"theirs/core.xml", {theirs, theirs}}, {"link-of-root", {"", ""}},
      {"link-of-1", {link1, link1}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.first);
    EXPECT_EQ(SettingsFile(Path(e.first)).Refusal(), e.second.first);
    const std::string asNobody = e.second.second;
    const std::string path = Path(e.first);
    EXPECT_EQ(AsNobody([&] { return SettingsFile(path).Refusal() == asNobody ? 0 : 1; }), 0);
  }
}

TEST_F(SettingsFileTest, KeepsACopyOfTheOldBytesAsBad) {
  Write("core.xml", "<broken");
  Write("core.xml.bad", "an older broken file");
  SettingsFile file(Path("core.xml"));
  std::string kept;
  ASSERT_TRUE(file.KeepAsBad(&kept));
  EXPECT_EQ(kept, Path("core.xml.bad"));
  EXPECT_EQ(Contents("core.xml.bad"), "<broken");
  EXPECT_NE(Stat("core.xml.bad").st_ino, Stat("core.xml").st_ino);  // a copy
  ASSERT_EQ(file.Write(SettingsFileBytes(true)), SettingsFile::Written::kWritten);
  EXPECT_EQ(Contents("core.xml.bad"), "<broken");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"core.xml", "core.xml.bad"}));

  // Nothing to keep: no file, an empty one.
  Write("empty.xml", "");
  EXPECT_FALSE(SettingsFile(Path("empty.xml")).KeepAsBad(&kept));
  EXPECT_FALSE(SettingsFile(Path("absent.xml")).KeepAsBad(&kept));
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(SettingsFileTest, AFailedWriteLeavesTheOldFileWhole) {
  // The file-size limit binds root too, unlike directory permissions: every
  // write past 16 bytes fails with EFBIG (SIGXFSZ ignored).
  Write("core.xml", "old contents that must stay");
  SettingsFile file(Path("core.xml"));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const SettingsFile::Written written = file.Write(SettingsFileBytes(true));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_EQ(written, SettingsFile::Written::kFailed);
  EXPECT_EQ(Contents("core.xml"), "old contents that must stay");
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});
}

TEST_F(SettingsFileTest, FailsCleanlyWhereNothingCanBeWritten) {
  EXPECT_FALSE(SettingsFile(Path("no-such-dir/core.xml")).Found());
  ASSERT_EQ(mkdir(Path("core.xml").c_str(), 0755), 0);  // a directory is not replaced
  EXPECT_EQ(SettingsFile(Path("core.xml")).Write(SettingsFileBytes(true)),
            SettingsFile::Written::kFailed);
  EXPECT_EQ(Entries(), std::vector<std::string>{"core.xml"});
}

TEST_F(SettingsFileTest, LeavesAFileItMayNotWriteAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file; the refusal cannot be produced";
  Write("core.xml", "frozen");
  ASSERT_EQ(chmod(Path("core.xml").c_str(), 0444), 0);
  EXPECT_EQ(SettingsFile(Path("core.xml")).Write(SettingsFileBytes(true)),
            SettingsFile::Written::kFailed);
  EXPECT_EQ(Contents("core.xml"), "frozen");
}

}  // namespace
