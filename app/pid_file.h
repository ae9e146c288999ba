// The daemon's PID file: where it is, and what a file already there names
// before the daemon writes its own. libdaemon writes and removes the file.
//
// The single-instance lock keeps two cores of one installation apart, but a
// lock of a core run from a build folder lives in the home folder of whoever
// starts it, and a core of an older version that still runs keeps its own
// kind of lock. The PID file catches such a core when it is a daemon: a file
// that names a running process of the same executable file means that this
// installation's core runs already, and the new daemon must not start.
//
//   what the file names                            kind               the daemon
//   no file                                        kNone              writes its own
//   a process that is gone, or this process        kStale             replaces it
//   a running process of this executable (also     kThisInstallation  refuses to start
//     one that runs it after it was replaced)
//   a running process of another program           kStale             replaces it
//   a running qorbserver of another folder, or a   kOther             leaves it (its
//     process whose program cannot be seen, or                          own is not written)
//     no number at all
//
// Main thread.
#ifndef KORVID_APP_PID_FILE_H_
#define KORVID_APP_PID_FILE_H_

#include <sys/types.h>

#include <string>

// Makes libdaemon use path (absolute) for the PID file; an empty path keeps
// its default for the daemon identifier (/run/IDENT.pid).
void UsePidFile(const std::string& path);

// The PID file libdaemon uses.
std::string PidFilePath();

struct PidFileHolder {
  enum Kind { kNone, kStale, kThisInstallation, kOther };
  Kind kind = kNone;
  pid_t pid = 0;  // the number in the file, 0 when there is none
};

PidFileHolder InspectPidFile(const std::string& path);

#endif  // KORVID_APP_PID_FILE_H_
