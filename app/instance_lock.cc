#include "app/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <wx/log.h>

#include "pt/error_text.h"
#include "pt/file_kind.h"
#include "pt/unique_fd.h"

namespace {

// O_NONBLOCK: a FIFO put where the file should be must not hold up the
// start; it is refused below like any other file that is not regular.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr mode_t kFileMode = 0640;

std::string OpenError(int error) {
  // With O_NOFOLLOW, the last component being a link is what ELOOP means.
  if (error == ELOOP) return "a symbolic link, which is not followed";
  return pt::ErrorText(error);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A core run as root created the file: give it to the owner of its folder,
// who may be the service user that runs the core next.
void GiveToFolderOwner(int fd, const std::string& path) {
  if (geteuid() != 0) return;
  struct stat folder;
  if (stat(FolderOf(path).c_str(), &folder) != 0 || folder.st_uid == 0) return;
  if (fchown(fd, folder.st_uid, folder.st_gid) == 0) return;
  const int error = errno;
  wxLogWarning(wxT("single-instance lock %s was created by root and could not be given to the "
                   "owner of its folder (uid %u): %s; a core run as that user is refused until "
                   "the file is removed"),
               path, static_cast<unsigned>(folder.st_uid), pt::ErrorText(error));
}

// Cores of earlier versions locked the same file with fcntl (a write lock
// on the whole file), which flock does not see. One that still runs (after
// an upgrade, until it is restarted) is another core all the same.
bool HeldByAnEarlierCore(int fd) {
  struct flock probe;
  memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

InstanceLock::~InstanceLock() = default;

InstanceLock::Outcome InstanceLock::Take(const std::string& path) {
  if (fd_.ok()) return Outcome::kTaken;
  error_.clear();
  // Open the file if it is there, else create it; a file that another core
  // creates in between is opened on the next round.
  pt::unique_fd fd;
  bool created = false;
  for (int round = 0; round < 3 && !fd.ok(); ++round) {
    fd.reset(open(path.c_str(), kOpenFlags));
    if (fd.ok() || errno != ENOENT) break;
    fd.reset(open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kFileMode));
    if (fd.ok()) {
      created = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!fd.ok()) {
    error_ = OpenError(errno);
    return Outcome::kFailed;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    error_ = pt::ErrorText(errno);
    return Outcome::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    error_ = std::string("not a regular file but ") + pt::FileKind(info.st_mode);
    return Outcome::kFailed;
  }
  if (created) GiveToFolderOwner(fd.get(), path);
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Outcome::kHeldElsewhere;
    error_ = pt::ErrorText(errno);
    return Outcome::kFailed;
  }
  if (HeldByAnEarlierCore(fd.get())) return Outcome::kHeldElsewhere;
  fd_ = std::move(fd);
  return Outcome::kTaken;
}
