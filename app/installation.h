// Where this core keeps what belongs to it while it runs: the folder of its
// single-instance lock (and of the control socket beside it), and the state
// folder its plugins may write in.
//
// A core that runs from the folder the install rules put it in (the
// packages' /usr/lib/korvid, or <prefix>/lib/korvid of the prefix the build
// was configured with) is an installed core. Its lock lives in the
// installation's state folder (/var/lib/korvid, or <prefix>/var/lib/korvid),
// so that every core of one installation meets the same lock however it was
// started: either systemd unit, by hand as root or as the service user.
// Any other core (one run from a build folder, or installed under another
// prefix than the configured one) keeps its lock in the home folder of the
// user running it, and lets its plugins write in its working directory (the
// executable's folder) unless the service manager names a state folder.
//
// Main thread; FindInstallation reads the environment.
#ifndef KORVID_APP_INSTALLATION_H_
#define KORVID_APP_INSTALLATION_H_

#include <string>

struct Installation {
  // The executable's folder is the one the install rules put it in.
  bool installed = false;
  // Holds the single-instance lock and the control socket. Absolute.
  std::string lockDir;
  // Where plugins keep what they write (KORVID_STATE_DIR). Absolute.
  std::string stateDir;

  // The single-instance lock, named as it always was.
  std::string LockFile() const { return lockDir + "/Korvid"; }
  // The control socket of a running core.
  std::string ControlSocket() const { return lockDir + "/qorbserver.sock"; }
};

// The installation of a core whose executable lies in `executableDir`
// (absolute, as the process entry resolved it).
Installation FindInstallation(const std::string& executableDir);

#endif  // KORVID_APP_INSTALLATION_H_
