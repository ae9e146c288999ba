#include "app/installation.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The folder itself once every link in it is resolved; the name as given
// when it does not resolve.
std::string Resolved(const std::string& folder) {
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
}

std::string HomeFolder() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any plugin runs.
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::string WorkingDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : ".";
}

std::string ServiceStateFolder() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any plugin runs.
  const char* folders = getenv("STATE_DIRECTORY");
  if (folders == nullptr || folders[0] != '/') return WorkingDirectory();
  return std::string(folders, strcspn(folders, ":"));
}

}  // namespace

Installation FindInstallation(const std::string& executableDir) {
  Installation found;
  found.installed = Resolved(executableDir) == Resolved(KORVID_INSTALLED_EXE_DIR);
  if (found.installed) {
    found.lockDir = KORVID_INSTALLED_STATE_DIR;
    found.stateDir = KORVID_INSTALLED_STATE_DIR;
  } else {
    found.lockDir = HomeFolder();
    found.stateDir = ServiceStateFolder();
  }
  return found;
}
