// InstalledLayout: the core where the install rules put it, under the prefix
// this build was configured with (KORVID_INSTALLED_EXE_DIR with the built
// executable and a probe in plugins/, and the state folder
// KORVID_INSTALLED_STATE_DIR, owned by the service user as the packages make
// /var/lib/korvid), so that the executable takes itself for an installed
// core. Made inside the private mount namespace of
// tests/support/isolated_syslog.h: the nearest existing folder above each
// path gets an overlay whose writes go to the namespace's /run, so the
// machine's own folders stay as they are.
//
// Once per process; later calls return the same layout.
#ifndef KORVID_TESTS_SUPPORT_INSTALLED_LAYOUT_H_
#define KORVID_TESTS_SUPPORT_INSTALLED_LAYOUT_H_

#include <sys/types.h>

#include <string>

struct InstalledLayout {
  std::string exeDir = KORVID_INSTALLED_EXE_DIR;
  std::string stateDir = KORVID_INSTALLED_STATE_DIR;

  std::string Executable() const { return exeDir + "/qorbserver"; }
  std::string PluginDir() const { return exeDir + "/plugins"; }
  std::string LockFile() const { return stateDir + "/Korvid"; }
};

// Null, with the reason, when the namespace was not entered or the overlay
// cannot be made. owner, group: the state folder's.
const InstalledLayout* MakeInstalledLayout(uid_t owner, gid_t group, std::string* why);

#endif  // KORVID_TESTS_SUPPORT_INSTALLED_LAYOUT_H_
