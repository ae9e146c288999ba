// InstanceLock: the single-instance lock, which keeps a second core of one
// installation (app/installation.h) from starting while one runs.
//
// The lock is an exclusive flock(2) on the file Installation::LockFile(),
// taken with LOCK_NB and held through one open file description for the
// life of the process. That choice gives it three properties:
//   - It passes through fork(): the daemon's background process holds the
//     lock that its foreground process took, with no moment in between in
//     which it is free. It is released when the last descriptor of that
//     description closes, that is when the last process holding it ends. The
//     descriptor is close-on-exec, so a program that a plugin runs never
//     holds it. Nothing unlocks it explicitly: LOCK_UN in the foreground
//     process would release the background's lock too.
//   - A read-only descriptor takes it, so root and the service user meet on
//     the same file whichever of them created it (root reads any file).
//   - The file is never removed: a core that removed it on its way out would
//     let the next one lock a new file while a third still holds the old one.
// Cores of earlier versions took an fcntl write lock on the same file
// instead; Take() looks for one (F_GETLK, which a read-only descriptor may
// ask) and counts such a core, still running after an upgrade, as another.
//
// Take() fails closed. A lock it cannot take or inspect (its folder does not
// exist, the file may not be opened, it is not a regular file, a symbolic
// link, which is not followed) is a failure with the reason, and the caller
// refuses to start just as when another core holds it.
//
// A file that Take() creates gets mode 0640 (less the umask): anyone who may
// read it could hold the lock and so keep the core from starting. A core run
// as root that creates it in a folder that belongs to another user (the
// service user's state folder) gives it to that user and group, so that a
// core run as that user can open it afterwards; where that is not allowed
// (a unit without CAP_CHOWN), it warns, since such a core will be refused.
//
// Main thread. Copying is deleted: the object owns the descriptor.
#ifndef KORVID_APP_INSTANCE_LOCK_H_
#define KORVID_APP_INSTANCE_LOCK_H_

#include <string>

#include "pt/unique_fd.h"

class InstanceLock {
 public:
  enum class Outcome {
    kTaken,          // this process holds the lock now
    kHeldElsewhere,  // another process holds it: another core runs
    kFailed,         // neither could be told; Error() says why
  };

  InstanceLock() = default;
  // Closes the descriptor (see above: no explicit unlock).
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on the file at path (absolute), creating the file when it
  // does not exist.
  [[nodiscard]] Outcome Take(const std::string& path);

  bool Held() const { return fd_.ok(); }
  // After kFailed: why, as a message ends ("Permission denied", "not a
  // regular file but a directory").
  const std::string& Error() const { return error_; }

 private:
  pt::unique_fd fd_;
  std::string error_;
};

#endif  // KORVID_APP_INSTANCE_LOCK_H_
