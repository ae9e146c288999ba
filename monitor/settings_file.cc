#include "monitor/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <tinyxml.h>

#include "pt/file_kind.h"

namespace {

// Links followed before the chain is taken for a loop (the kernel's own bound).
constexpr int kMaxLinks = 40;

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r: thread-safe, returns the text (not always in buffer).
  return strerror_r(error, buffer, sizeof buffer);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// A name for a temporary file: the path plus a dot and six characters that
// differ between attempts, processes and calls.
std::string TemporaryName(const std::string& path, int attempt) {
  static std::atomic<uint32_t> calls{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(calls.fetch_add(1)) << 20) ^ static_cast<uint64_t>(attempt);
  // splitmix64 finaliser: spreads the bits over the suffix.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = path + ".";
  for (int i = 0; i < 6; ++i) {
    name += kAlphabet[x % 62];
    x /= 62;
  }
  return name;
}

// Creates a new file beside the path with O_EXCL. Mode 0666 lets the process
// umask decide, as it would for a file written in place.
int CreateTemporary(const std::string& path, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = TemporaryName(path, attempt);
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

// Makes a rename itself durable. Best effort: the file is in place either way.
void SyncDirectoryOf(const std::string& path) {
  int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Renames the finished temporary file over the path.
bool PutInPlace(const std::string& temporary, const std::string& path) {
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

// Copies an open file into a new one; true when every byte reached the disk.
bool CopyInto(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n == 0) return fsync(to) == 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = write(to, buffer + done, static_cast<size_t>(n - done));
      if (written < 0 && errno != EINTR) return false;
      if (written > 0) done += written;
    }
  }
}

}  // namespace

bool ReadSettingsFile(const std::string& path, std::string* bytes, std::string* problem) {
  bytes->clear();
  problem->clear();
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for a regular file, the only kind that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat info;
    if (error == ENOENT) return false;  // no file: nothing wrong with it
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      *problem = std::string("not a regular file but ") + pt::FileKind(info.st_mode);
    } else {
      *problem = "cannot be opened: " + ErrorText(error);
    }
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *problem = "cannot be examined: " + ErrorText(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *problem = std::string("not a regular file but ") + pt::FileKind(info.st_mode);
  } else if (static_cast<uint64_t>(info.st_size) > kSettingsFileMaxBytes) {
    *problem = "larger than 1 MiB (" + std::to_string(info.st_size) + " bytes)";
  }
  // Read one byte past the bound, so that a file that grew since fstat is
  // still refused rather than cut short.
  char buffer[65536];
  while (problem->empty()) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *problem = "cannot be read: " + ErrorText(errno);
    } else if (n == 0) {
      break;
    } else {
      bytes->append(buffer, static_cast<size_t>(n));
      if (bytes->size() > kSettingsFileMaxBytes) *problem = "larger than 1 MiB";
    }
  }
  close(fd);
  if (!problem->empty()) bytes->clear();
  return problem->empty();
}

bool SettingsFileTarget(const std::string& path, std::string* target, std::string* refusal) {
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0) {
      // Nothing there (yet): the file is created under this name.
      *target = current;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (links > 0 && !S_ISREG(info.st_mode)) {
        *refusal = "its link leads to " + current + ", which is " + pt::FileKind(info.st_mode);
        return false;
      }
      *target = current;
      return true;
    }
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
      *refusal = "the symbolic link " + current + " belongs to user " +
                 std::to_string(info.st_uid) + ", neither root nor this process's user";
      return false;
    }
    char text[4096];
    const ssize_t length = readlink(current.c_str(), text, sizeof text);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
      *refusal = "the symbolic link " + current + " cannot be read";
      return false;
    }
    const std::string next(text, static_cast<size_t>(length));
    if (next[0] == '/' || current.find('/') == std::string::npos) {
      current = next;
    } else {
      current = FolderOf(current).append("/").append(next);
    }
  }
  *refusal = "more than " + std::to_string(kMaxLinks) + " symbolic links lead on from it";
  return false;
}

bool ReplaceWithDocument(const std::string& target, const TiXmlDocument& document) {
  struct stat old;
  const bool oldIsFile = lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (oldIsFile && access(target.c_str(), W_OK) != 0) return false;

  std::string temporary;
  int fd = CreateTemporary(target, &temporary);
  if (fd < 0) return false;
  bool ok = true;
  if (oldIsFile) {
    // Only root may give the file away, and only to a group of its own may
    // another user; a file that stays this user's is still readable to it.
    (void)fchown(fd, old.st_uid, old.st_gid);
    ok = fchmod(fd, old.st_mode & 07777) == 0;
  }
  FILE* file = ok ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  ok = document.SaveFile(file);
  // SaveFile does not look at the results of its writes: the stream's error
  // flag and the flush tell whether every byte reached the file.
  ok = fflush(file) == 0 && !ferror(file) && ok;
  ok = ok && fsync(fd) == 0;
  ok = fclose(file) == 0 && ok;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  return PutInPlace(temporary, target);
}

bool KeepAsBad(const std::string& target, std::string* kept) {
  struct stat info;
  if (lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
    return false;
  }
  const std::string bad = target + ".bad";
  // Already kept (a file that could not be rewritten last time): a rename of
  // one hard link over another of the same file would do nothing at all.
  struct stat old;
  if (stat(bad.c_str(), &old) == 0 && old.st_dev == info.st_dev && old.st_ino == info.st_ino) {
    *kept = bad;
    return true;
  }
  std::string temporary;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = TemporaryName(bad, attempt);
    if (link(target.c_str(), temporary.c_str()) == 0) {
      if (!PutInPlace(temporary, bad)) return false;
      *kept = bad;
      return true;
    }
    if (errno != EEXIST) break;
  }
  // No hard link (a file system without them, or a file of another user
  // under protected hard links): copy the bytes.
  const int from = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  const int to = CreateTemporary(bad, &temporary);
  bool ok = to >= 0 && fchmod(to, info.st_mode & 0777) == 0 && CopyInto(from, to);
  if (to >= 0) ok = close(to) == 0 && ok;
  close(from);
  if (to < 0) return false;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  if (!PutInPlace(temporary, bad)) return false;
  *kept = bad;
  return true;
}
