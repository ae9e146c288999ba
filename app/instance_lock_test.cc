#include "app/instance_lock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/korvid-lock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    dir = scratch;
    path = dir + "/Korvid";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string dir, path;
};

// The lock passes to a child through fork and stays taken until the last
// process holding it ends, whichever ends first; the file stays.
TEST_F(InstanceLockTest, HeldUntilTheLastProcessHoldingItEnds) {
  auto first = std::make_unique<InstanceLock>();
  ASSERT_EQ(InstanceLock::Outcome::kTaken, first->Take(path));
  InstanceLock second;
  EXPECT_EQ(InstanceLock::Outcome::kHeldElsewhere, second.Take(path));

  int release[2];
  ASSERT_EQ(0, pipe(release));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    close(release[1]);
    _exit(read(release[0], &byte, 1) == 0 ? 0 : 1);
  }
  close(release[0]);
  // The parent's copy goes (as the daemon's foreground process exits): the
  // child still holds the lock.
  first.reset();
  EXPECT_EQ(InstanceLock::Outcome::kHeldElsewhere, second.Take(path));

  close(release[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(InstanceLock::Outcome::kTaken, second.Take(path));
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A core of an earlier version, which held an fcntl write lock on the same
// file, is another core while it runs.
TEST_F(InstanceLockTest, AnEarlierCoresLockCounts) {
  int held[2], release[2];
  ASSERT_EQ(0, pipe(held));
  ASSERT_EQ(0, pipe(release));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char byte = fcntl(fd, F_SETLK, &lock) == 0 ? 'l' : 'x';
    if (write(held[1], &byte, 1) != 1) _exit(1);
    _exit(read(release[0], &byte, 1) == 1 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(1, read(held[0], &byte, 1));
  ASSERT_EQ('l', byte);
  InstanceLock lock;
  EXPECT_EQ(InstanceLock::Outcome::kHeldElsewhere, lock.Take(path));
  ASSERT_EQ(1, write(release[1], "x", 1));
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  EXPECT_EQ(InstanceLock::Outcome::kTaken, lock.Take(path));
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

// Whatever keeps the lock from being taken or looked at is a failure with
// its reason, never a lock taken; a link is not followed, so nothing is
// created where it points.
TEST_F(InstanceLockTest, FailsClosedWithTheReason) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
    std::string lockPath;  // relative to dir
    const char* reason;
  };
  const Case cases[] = {
      {"missing folder", [](const std::string&, const std::string&) {}, "none/Korvid",
       "No such file or directory"},
      {"a directory", [](const std::string& p, const std::string&) { fs::create_directory(p); },
       "Korvid", "not a regular file but a directory"},
      {"a FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
       "Korvid", "not a regular file but a FIFO"},
      {"a link to a file",
       [](const std::string& p, const std::string& d) {
         std::ofstream(d + "/target") << "";
         fs::create_symlink(d + "/target", p);
       },
       "Korvid", "a symbolic link, which is not followed"},
      {"a link to nothing",
       [](const std::string& p, const std::string& d) { fs::create_symlink(d + "/made", p); },
       "Korvid", "a symbolic link, which is not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lockPath = dir + "/" + c.lockPath;
    c.make(lockPath, dir);
    InstanceLock lock;
    EXPECT_EQ(InstanceLock::Outcome::kFailed, lock.Take(lockPath));
    EXPECT_EQ(c.reason, lock.Error());
    EXPECT_FALSE(lock.Held());
    std::error_code ignored;
    fs::remove(lockPath, ignored);
  }
  EXPECT_FALSE(fs::exists(dir + "/made"));
}

// A lock file that others could read would let them hold the lock.
TEST_F(InstanceLockTest, CreatesTheFileForItsOwnerAndGroupOnly) {
  const mode_t old = umask(022);
  InstanceLock lock;
  EXPECT_EQ(InstanceLock::Outcome::kTaken, lock.Take(path));
  umask(old);
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
}

// Root creating the file in the service user's folder gives it to that user,
// who could not open root's file; a file that was there is left as it is.
TEST_F(InstanceLockTest, RootGivesTheFileItCreatesToTheFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root creates files for another user";
  ASSERT_EQ(0, chown(dir.c_str(), 4242, 4243));
  {
    InstanceLock lock;
    ASSERT_EQ(InstanceLock::Outcome::kTaken, lock.Take(path));
  }
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(4242u, info.st_uid);
  EXPECT_EQ(4243u, info.st_gid);

  ASSERT_EQ(0, chown(path.c_str(), 0, 0));
  {
    InstanceLock lock;
    ASSERT_EQ(InstanceLock::Outcome::kTaken, lock.Take(path));
  }
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
}

}  // namespace
