/*
 * Adds a test user to the system's user and group files as seen from the private namespace. After
 * entering it, the code picks free IDs, binds extended copies over both files and creates the home
 * folder. Entering comes first, since the copies, the home and the bind mounts would otherwise
 * land on the machine itself.
 */
#include "tests/support/isolated_user.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/isolated_syslog.h"

namespace {

std::string Failed(const std::string& what) { return what + ": " + strerror(errno); }

// A file that cannot be opened gives an empty string, which Extend reports as unreadable.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the real file with the extra lines to a copy in /run (the
// namespace's own tmpfs) and binds the copy over the real one.
bool Extend(const char* path, const std::string& lines, std::string* why) {
  std::string text = ReadAll(path);
  if (text.empty()) {
    *why = std::string(path) + " cannot be read";
    return false;
  }
  // Without this, the first added entry would run on from an unterminated last line.
  if (text.back() != '\n') text += '\n';
  // Keeps the file name: /etc/passwd is copied to /run/korvid-test/passwd. The path must contain a
  // slash.
  const std::string copy = std::string("/run/korvid-test") + strrchr(path, '/');
  {
    std::ofstream out(copy);
    out << text << lines;
    if (!out) {
      *why = "writing " + copy + " failed";
      return false;
    }
  }
  chmod(copy.c_str(), 0644);
  if (mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) != 0) {
    *why = Failed(std::string("binding a copy over ") + path);
    return false;
  }
  return true;
}

bool Add(IsolatedUser* user, std::string* why) {
  std::string entered;
  if (!EnterIsolatedSystem(&entered)) {
    *why = entered;
    return false;
  }
  // An ID free both as a user and as two groups.
  uid_t id = 4711;
  while (getpwuid(id) != nullptr || getgrgid(id) != nullptr || getgrgid(id + 1) != nullptr) ++id;
  // If only group 4712 is taken, 4711 fails on id + 1 and 4712 on id, so the user gets 4713 and
  // the second group 4714.
  user->name = "qorbtest";
  user->uid = id;
  user->gid = id;
  user->extraGroup = id + 1;
  user->home = "/run/qorbtest";
  if (mkdir("/run/korvid-test", 0755) != 0 && errno != EEXIST) {
    *why = Failed("mkdir /run/korvid-test");
    return false;
  }
  const std::string ids = std::to_string(id);
  // With ID 4711 the second group's line reads "qorbtest-video:x:4712:qorbtest". It names the user
  // as a member because the passwd entry gives only the primary group.
  if (!Extend("/etc/passwd",
              user->name + ":x:" + ids + ":" + ids + "::" + user->home + ":/usr/sbin/nologin\n",
              why) ||
      !Extend("/etc/group",
              user->name + ":x:" + ids + ":\n" + user->name +
                  "-video:x:" + std::to_string(user->extraGroup) + ":" + user->name + "\n",
              why)) {
    return false;
  }
  // The folder is created as root, so it has to be handed to the user.
  if (mkdir(user->home.c_str(), 0755) != 0 ||
      chown(user->home.c_str(), user->uid, user->gid) != 0) {
    *why = Failed("making " + user->home);
    return false;
  }
  return true;
}

}  // namespace

const IsolatedUser* AddIsolatedUser(std::string* why) {
  static IsolatedUser user;
  static std::string reason;
  // Runs once, so a failure is remembered and not tried again.
  static const bool added = Add(&user, &reason);
  *why = reason;
  return added ? &user : nullptr;
}
