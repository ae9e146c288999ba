// The switch -u/--user NAME: a core started as root takes its single-instance
// lock (and, as a daemon, writes its PID file) as root, then becomes NAME
// before it loads any plugin, so that no plugin code ever runs as root.
//
//   LookUpUser   at the command line: NAME must be in the user database, and
//                the core must run as root or already as NAME
//   BecomeUser   in the run mode, right before the core starts: the
//                supplementary groups of NAME (initgroups), its group
//                (setgid), then the user (setuid); then it checks that the
//                real, effective and saved user and group IDs are all NAME's,
//                that the groups are those it set, and that root cannot be
//                had back. HOME, USER and LOGNAME become NAME's, as a service
//                manager sets them for a service's user.
//
// Leaving root clears every capability (the kernel does so when no user ID is
// 0 any more). Descriptors opened as root stay open: the lock stays held, and
// the syslog connection stays up. A PID file in /run cannot be removed by the
// user at the stop; the next start finds its process gone and replaces it.
//
// Main thread, while no other thread of the core runs.
#ifndef KORVID_APP_PRIVILEGE_DROP_H_
#define KORVID_APP_PRIVILEGE_DROP_H_

#include <sys/types.h>

#include <string>

struct ServiceUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  // True when the process runs as root and so has to change to the user;
  // false when it already runs as the user.
  bool change = false;
};

// False, with *error as a whole message, when NAME is not a user or the
// process may not become it.
[[nodiscard]] bool LookUpUser(const std::string& name, ServiceUser* user, std::string* error);

// Nothing to do when !user.change. False, with *error as a whole message,
// when a step failed or a check did not hold; the process must then not go
// on (it may be partly changed).
[[nodiscard]] bool BecomeUser(const ServiceUser& user, std::string* error);

// "uid 112, gid 118, groups 118 44": the process's credentials now.
std::string CredentialsText();

#endif  // KORVID_APP_PRIVILEGE_DROP_H_
