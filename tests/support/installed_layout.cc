/*
 * Puts a core into the configured install folders for tests, with the writes caught by overlay
 * mounts. Control runs from the once-only public call through entering the private namespace,
 * finding existing folders, overlaying them, clearing the install paths and filling them again.
 * That order matters: the overlays need the namespace's own /run, and the clearing must only ever
 * hit an overlay.
 */
#include "tests/support/installed_layout.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/isolated_syslog.h"
#include "tests/support/plugin_sandbox.h"

namespace {

namespace fs = std::filesystem;

// The path itself when it exists, else the nearest folder above it that does.
fs::path NearestExisting(fs::path path) {
  // The error_code form of exists() does not throw, and a path it cannot look at counts as
  // missing. The walk ends at / at the latest, which has no relative part.
  std::error_code error;
  while (!fs::exists(path, error) && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Compares whole path components, so /opt/ab is not within /opt/a. Equal paths count as within
// each other.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  for (auto i = inner.begin(); o != outer.end(); ++i, ++o) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Writes under folder go to a tmpfs of the namespace from here on.
bool Overlay(const fs::path& folder, std::string* why) {
  if (folder == folder.root_path()) {
    *why = "the installed folders lie directly under /, which cannot be overlaid";
    return false;
  }
  char scratch[] = "/run/korvid-overlay-XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    *why = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  // overlayfs wants the upper and work folders on one file system, hence two siblings in the same
  // scratch folder.
  const std::string upper = std::string(scratch) + "/upper";
  const std::string work = std::string(scratch) + "/work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const std::string options =
      "lowerdir=" + folder.string() + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
    *why = "overlay on " + folder.string() + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool Make(InstalledLayout* layout, uid_t owner, gid_t group, std::string* why) {
  std::string entered;
  if (!EnterIsolatedSystem(&entered)) {
    *why = entered;
    return false;
  }
  const fs::path exe = NearestExisting(layout->exeDir);
  const fs::path state = NearestExisting(layout->stateDir);
  // When one folder contains the other, a single overlay on the outer one catches the writes to
  // both. With /opt and /opt/var, only /opt is overlaid.
  if (Within(exe, state)) {
    if (!Overlay(state, why)) return false;
  } else if (Within(state, exe)) {
    if (!Overlay(exe, why)) return false;
  } else if (!Overlay(exe, why) || !Overlay(state, why)) {
    return false;
  }
  std::error_code error;
  // Must stay after the overlays: without them this would delete a real installation. It also
  // clears the way for copy_file below, which by default refuses an existing target.
  fs::remove_all(layout->exeDir, error);
  fs::remove_all(layout->stateDir, error);
  fs::create_directories(layout->PluginDir());
  fs::create_directories(layout->stateDir);
  fs::copy_file(KORVID_QORBSERVER, layout->Executable());
  fs::copy_file(PluginSandbox::BuiltPluginDir() + "/probe_service.so",
                layout->PluginDir() + "/probe.so");
  if (chown(layout->stateDir.c_str(), owner, group) != 0) {
    *why = std::string("chown of the state folder: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

const InstalledLayout* MakeInstalledLayout(uid_t owner, gid_t group, std::string* why) {
  static InstalledLayout layout;
  static std::string reason;
  // The static initialiser runs Make on the first call only, so a later call's owner and group
  // have no effect. The reason is static too, so later calls report the same failure.
  static const bool made = Make(&layout, owner, group, &reason);
  *why = reason;
  return made ? &layout : nullptr;
}
