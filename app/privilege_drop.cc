#include "app/privilege_drop.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pt/error_text.h"

namespace {

std::string Failed(const ServiceUser& user, const std::string& step, int error) {
  return "cannot become user " + user.name + ": " + step + " failed: " + pt::ErrorText(error);
}

std::vector<gid_t> CurrentGroups() {
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) != count) groups.clear();
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

// The groups initgroups gives the user: its own and those that list it.
bool GroupsOf(const ServiceUser& user, std::vector<gid_t>* groups) {
  int count = 64;
  for (int round = 0; round < 8; ++round) {
    groups->resize(static_cast<size_t>(count));
    const int wanted = count;
    if (getgrouplist(user.name.c_str(), user.gid, groups->data(), &count) >= 0) {
      groups->resize(static_cast<size_t>(count));
      std::sort(groups->begin(), groups->end());
      groups->erase(std::unique(groups->begin(), groups->end()), groups->end());
      return true;
    }
    if (count <= wanted) count = wanted * 2;
  }
  return false;
}

}  // namespace

bool LookUpUser(const std::string& name, ServiceUser* user, std::string* error) {
  if (name.empty()) {
    *error = "--user needs the name of a user";
    return false;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int result;
  while ((result = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result != 0) {
    *error = "--user " + name + ": the user database cannot be read: " + pt::ErrorText(result);
    return false;
  }
  if (found == nullptr) {
    *error = "--user " + name + ": no such user";
    return false;
  }
  user->name = name;
  user->uid = found->pw_uid;
  user->gid = found->pw_gid;
  user->home = found->pw_dir != nullptr ? found->pw_dir : "";
  const uid_t self = geteuid();
  if (self == 0) {
    user->change = user->uid != 0;
    return true;
  }
  if (self == user->uid) {
    user->change = false;
    return true;
  }
  *error = "--user " + name + " needs root: the core runs as uid " + std::to_string(self);
  return false;
}

bool BecomeUser(const ServiceUser& user, std::string* error) {
  if (!user.change) return true;
  std::vector<gid_t> wanted;
  if (!GroupsOf(user, &wanted)) {
    *error = "cannot become user " + user.name + ": its groups cannot be listed";
    return false;
  }
  if (initgroups(user.name.c_str(), user.gid) != 0) {
    *error = Failed(user, "initgroups", errno);
    return false;
  }
  if (setgid(user.gid) != 0) {
    *error = Failed(user, "setgid(" + std::to_string(user.gid) + ")", errno);
    return false;
  }
  if (setuid(user.uid) != 0) {
    *error = Failed(user, "setuid(" + std::to_string(user.uid) + ")", errno);
    return false;
  }
  // Each ID the kernel keeps, and what root could use to come back.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || ruid != user.uid || euid != user.uid ||
      suid != user.uid) {
    *error = "cannot become user " + user.name + ": the user IDs did not all change";
    return false;
  }
  if (getresgid(&rgid, &egid, &sgid) != 0 || rgid != user.gid || egid != user.gid ||
      sgid != user.gid) {
    *error = "cannot become user " + user.name + ": the group IDs did not all change";
    return false;
  }
  if (CurrentGroups() != wanted) {
    *error = "cannot become user " + user.name + ": the supplementary groups are not the user's";
    return false;
  }
  if (user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    *error = "cannot become user " + user.name + ": root could still be had back";
    return false;
  }
  // NOLINTBEGIN(concurrency-mt-unsafe): main thread, before any plugin runs.
  setenv("HOME", user.home.c_str(), 1);
  setenv("USER", user.name.c_str(), 1);
  setenv("LOGNAME", user.name.c_str(), 1);
  // NOLINTEND(concurrency-mt-unsafe)
  return true;
}

std::string CredentialsText() {
  std::string text =
      "uid " + std::to_string(getuid()) + ", gid " + std::to_string(getgid()) + ", groups";
  const std::vector<gid_t> groups = CurrentGroups();
  if (groups.empty()) text += " none";
  for (gid_t group : groups) text += " " + std::to_string(group);
  return text;
}
