/*
 * Runs the walk over real folders and links below a fresh directory in /tmp, made before each test
 * and removed after it. Both tests build a small tree and then take a table of paths through
 * WalkTrusted(), comparing the end reached or the exact text of the refusal. The first uses the
 * trust of the running process; the second gives folders to uid 1000, which needs root, and walks
 * each path under two trusts. Walks start at "/", so the folders above the test directory must
 * pass the checks as well.
 */
#include "pt/trusted_path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class TrustedPathTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvid-walk-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Where a walk ends, links followed by hand: (folder, name, exists) or the
// refusal.
TEST_F(TrustedPathTest, FollowsLinksAndDotDotToTheLastName) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("a/b").c_str(), 0755), 0);
  std::ofstream(Path("a/b/file")) << "x";
  ASSERT_EQ(symlink("b/file", Path("a/relative").c_str()), 0);
  ASSERT_EQ(symlink(Path("a/b").c_str(), Path("absolute-folder").c_str()), 0);
  // From a/b this climbs to the test folder, comes down to a/b, goes back to a and meets the link
  // "relative", so one path follows two links and several "..".
  ASSERT_EQ(symlink("../../a/b/../relative", Path("a/b/up").c_str()), 0);
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  ASSERT_EQ(symlink("a/b", Path("to-folder").c_str()), 0);
  struct Case {
    const char* path;
    const char* end;  // the path the walk ends at, or the refusal with DIR for the folder
    bool exists;
  } cases[] = {
      {"a/b/file", "a/b/file", true},
      {"a/./b//file", "a/b/file", true},
      {"a/b/../b/file", "a/b/file", true},
      {"a/relative", "a/b/file", true},
      {"absolute-folder/file", "a/b/file", true},
      {"a/b/up", "a/b/file", true},
      {"a/b/new", "a/b/new", false},
      {"a/missing/new", "DIR/a/missing cannot be examined: No such file or directory", false},
      {"a/b/file/x", "DIR/a/b/file is not a folder", false},
      {"loop", "more than 40 symbolic links lead on from DIR/loop", false},
      {"to-folder", "", true},  // ends in a folder named through a link: its own last name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    pt::WalkedPath end;
    std::string why;
    const bool walked = pt::WalkTrusted(Path(c.path), pt::PathTrust::OfThisProcess(), &end, &why);
    std::string expected = c.end;
    for (size_t at = expected.find("DIR"); at != std::string::npos; at = expected.find("DIR")) {
      expected.replace(at, 3, dir_);
    }
    // The expected text selects the check: empty for the link to a folder, with a space for a
    // refusal, otherwise a path. The exists column counts only for the last kind.
    if (expected.empty()) {
      ASSERT_TRUE(walked) << why;
      EXPECT_EQ(end.Path(), Path("a/b"));
      EXPECT_TRUE(S_ISDIR(end.info.st_mode));
    } else if (expected.find(' ') != std::string::npos) {
      EXPECT_FALSE(walked);
      EXPECT_EQ(why, expected);
    } else {
      ASSERT_TRUE(walked) << why;
      EXPECT_EQ(end.Path(), Path(c.end));
      EXPECT_EQ(end.exists, c.exists);
      EXPECT_TRUE(end.folder.ok());
    }
  }
}

// Whose folders and links count: as root, root's alone, sticky folders
// passed through for root's entries; for another user, that user's too and
// a folder its group may write.
TEST_F(TrustedPathTest, TrustsOnlyWhatNobodyElseMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // chmod() follows mkdir() because the umask would cut the mode given to mkdir(), and 0775 or
  // 1777 must arrive whole. A failed ASSERT leaves only this lambda, not the test.
  const auto folder = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0);
    ASSERT_EQ(chown(Path(name).c_str(), owner, group), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
  };
  folder("sticky", 0, 0, 01777);
  folder("sticky/roots", 0, 0, 0755);
  folder("sticky/users", 1000, 1000, 0755);
  folder("group", 0, 1000, 0775);
  folder("group/in", 0, 0, 0755);
  folder("users", 1000, 1000, 0755);
  // The extra level matters: the last folder of a walk is not checked, so users/x would pass even
  // for root, while users/in/x takes an entry from users.
  folder("users/in", 1000, 1000, 0755);
  pt::PathTrust user;
  // Only the trust passed in changes; the process stays root, so the rules are tested rather than
  // the kernel's permissions.
  user.user = 1000;
  user.groups = {1000};
  const std::string group =
      "the folder " + Path("group") + " has owner uid 0, group 1000 and mode 0775";
  const std::string users =
      "the folder " + Path("users") + " has owner uid 1000, group 1000 and mode 0755";
  struct Case {
    const char* path;
    std::string asRoot, asUser;  // the refusals; "" when trusted
  } cases[] = {
      {"sticky/roots/x", "", ""},
      {"sticky/users/x",
       Path("sticky/users") + " belongs to uid 1000 in the folder " + Path("sticky") +
           ", which others may write (mode 1777)",
       ""},
      {"group/in/x", group, ""},
      {"users/in/x", users, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& [trust, refusal] :
         {std::make_pair(pt::PathTrust(), c.asRoot), std::make_pair(user, c.asUser)}) {
      pt::WalkedPath end;
      std::string why;
      // No x is ever made, so a walk that succeeds has reached a missing last name, and why is
      // still empty.
      EXPECT_EQ(pt::WalkTrusted(Path(c.path), trust, &end, &why), refusal.empty());
      EXPECT_EQ(why, refusal);
    }
  }
}

}  // namespace
