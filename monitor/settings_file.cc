#include "monitor/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <tinyxml.h>

namespace {

// A name for the temporary file: the path plus a dot and six characters that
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

// Makes the rename itself durable. Best effort: the file is in place either way.
void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

bool ReadSettingsFile(const std::string& path, std::string* bytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for a regular file, the only kind that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) <= kSettingsFileMaxBytes;
  bytes->clear();
  // Read one byte past the bound, so that a file that grew since fstat is
  // still refused rather than cut short.
  char buffer[4096];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      bytes->append(buffer, static_cast<size_t>(n));
      if (bytes->size() > kSettingsFileMaxBytes) ok = false;
    }
  }
  close(fd);
  return ok;
}

bool ReplaceWithDocument(const std::string& path, const TiXmlDocument& document) {
  struct stat old;
  const bool oldIsFile = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (oldIsFile && access(path.c_str(), W_OK) != 0) return false;

  std::string temporary;
  int fd = CreateTemporary(path, &temporary);
  if (fd < 0) return false;
  bool ok = !oldIsFile || fchmod(fd, old.st_mode & 07777) == 0;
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
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}
