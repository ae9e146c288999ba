#include "monitor/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "pt/error_text.h"
#include "pt/file_kind.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name for a temporary file: the name plus a dot and six characters that
// differ between attempts, processes and calls.
std::string TemporaryName(const std::string& name, int attempt) {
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
  std::string temporary = name + ".";
  for (int i = 0; i < 6; ++i) {
    temporary += kAlphabet[x % 62];
    x /= 62;
  }
  return temporary;
}

// Creates a new file in the folder, named after name, with O_EXCL. Mode 0666
// lets the process umask decide, as it would for a file written in place.
int CreateTemporary(int folder, const std::string& name, std::string* temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = TemporaryName(name, attempt);
    const int fd = openat(folder, temporary->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

// Makes a rename itself durable. Best effort: the file is in place either way.
void SyncFolder(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Renames the finished temporary file over the name.
bool PutInPlace(int folder, const std::string& temporary, const std::string& name) {
  if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  SyncFolder(folder);
  return true;
}

// Writes every byte at the offset; true when all of them were written.
bool WriteAllAt(int fd, const std::string& bytes, off_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t written =
        pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (written < 0 && errno != EINTR) return false;
    if (written > 0) done += static_cast<size_t>(written);
  }
  return true;
}

// Copies an open file into a new one; true when every byte reached the disk.
bool CopyInto(int from, int to) {
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n == 0) return fsync(to) == 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAllAt(to, std::string(buffer, static_cast<size_t>(n)), at)) return false;
    at += n;
  }
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

SettingsFile::SettingsFile(const std::string& path) {
  std::string absolute;
  if (!pt::AbsolutePath(path, &absolute, &refusal_)) {
    path_ = path;
    return;
  }
  path_ = absolute;
  const pt::PathTrust trust = pt::PathTrust::OfThisProcess();
  if (!pt::WalkTrusted(absolute, trust, &walked_, &refusal_)) return;
  path_ = walked_.Path();
  // Root: the file's own folder may also be writable by its group (see the
  // header).
  pt::PathTrust here = trust;
  if (geteuid() == 0) here.groups.push_back(walked_.folderInfo.st_gid);
  (void)pt::FolderTrusted(walked_.folderInfo, walked_.folderPath, here,
                          walked_.exists ? &walked_.info : nullptr, walked_.name, &refusal_);
}

bool SettingsFile::Read(std::string* bytes, std::string* problem) {
  bytes->clear();
  problem->clear();
  read_ = false;
  if (!Found() || !walked_.exists) return false;  // no file: nothing wrong with it
  if (!S_ISREG(walked_.info.st_mode)) {
    *problem = std::string("not a regular file but ") + pt::FileKind(walked_.info.st_mode);
    return false;
  }
  // O_NONBLOCK: should a FIFO have taken the name since the walk, opening it
  // would otherwise wait for a writer. It changes nothing for a regular file.
  const int fd = openat(walked_.folder.get(), walked_.name.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    *problem = "cannot be opened: " + pt::ErrorText(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *problem = "cannot be examined: " + pt::ErrorText(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *problem = std::string("not a regular file but ") + pt::FileKind(info.st_mode);
  } else if (static_cast<uint64_t>(info.st_size) > kSettingsFileMaxBytes) {
    *problem = "larger than 1 MiB (" + std::to_string(info.st_size) + " bytes)";
  }
  // Read one byte past the bound, so that a file that grew since fstat is
  // still refused rather than cut short.
  char buffer[65536];
  while (problem->empty()) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *problem = "cannot be read: " + pt::ErrorText(errno);
    } else if (n == 0) {
      break;
    } else {
      bytes->append(buffer, static_cast<size_t>(n));
      if (bytes->size() > kSettingsFileMaxBytes) *problem = "larger than 1 MiB";
    }
  }
  close(fd);
  if (!problem->empty()) bytes->clear();
  read_ = problem->empty();
  if (read_) bytes_ = *bytes;
  return read_;
}

bool SettingsFile::KeepAsBad(std::string* kept) {
  if (!Found() || !walked_.exists) return false;
  const int folder = walked_.folder.get();
  const int from =
      openat(folder, walked_.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  struct stat info;
  if (fstat(from, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
    close(from);
    return false;
  }
  // A copy, not a hard link: the file may then be rewritten in place.
  const std::string bad = walked_.name + ".bad";
  std::string temporary;
  const int to = CreateTemporary(folder, bad, &temporary);
  bool ok = to >= 0 && fchmod(to, info.st_mode & 0777) == 0 && CopyInto(from, to);
  if (to >= 0) ok = close(to) == 0 && ok;
  close(from);
  if (to < 0) return false;
  if (!ok) {
    unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  if (!PutInPlace(folder, temporary, bad)) return false;
  *kept = Join(walked_.folderPath, bad);
  return true;
}

SettingsFile::Written SettingsFile::Write(const std::string& bytes) {
  if (!Found()) return Written::kFailed;
  if (read_ && bytes_ == bytes) return Written::kUnchanged;
  const int folder = walked_.folder.get();
  struct stat old;
  if (fstatat(folder, walked_.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Replace(bytes, nullptr) : Written::kFailed;
  }
  if (S_ISDIR(old.st_mode) || S_ISLNK(old.st_mode)) return Written::kFailed;
  if (!S_ISREG(old.st_mode)) return Replace(bytes, nullptr);  // a FIFO or a device under the name
  // A file this process may not write is left alone, as a write in place
  // would fail too.
  if (faccessat(folder, walked_.name.c_str(), W_OK, AT_EACCESS) != 0) return Written::kFailed;
  const gid_t newGroup =
      (walked_.folderInfo.st_mode & S_ISGID) != 0 ? walked_.folderInfo.st_gid : getegid();
  const bool renameKeepsOwners = old.st_uid == geteuid() && old.st_gid == newGroup;
  return renameKeepsOwners || old.st_nlink != 1 ? Replace(bytes, &old) : Overwrite(bytes, old);
}

SettingsFile::Written SettingsFile::Replace(const std::string& bytes, const struct stat* old) {
  const int folder = walked_.folder.get();
  std::string temporary;
  const int fd = CreateTemporary(folder, walked_.name, &temporary);
  if (fd < 0) return Written::kFailed;
  bool ok = old == nullptr || fchmod(fd, old->st_mode & 07777) == 0;
  ok = ok && WriteAllAt(fd, bytes, 0) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlinkat(folder, temporary.c_str(), 0);
    return Written::kFailed;
  }
  return PutInPlace(folder, temporary, walked_.name) ? Written::kWritten : Written::kFailed;
}

SettingsFile::Written SettingsFile::Overwrite(const std::string& bytes, const struct stat& old) {
  const int fd = openat(walked_.folder.get(), walked_.name.c_str(),
                        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Written::kFailed;
  struct stat info;
  // The same file that was looked at, with no other name that the new bytes
  // would reach.
  bool ok = fstat(fd, &info) == 0 && SameFile(info, old) && info.st_nlink == 1;
  // The new bytes first, then the cut: a file that was longer never reads
  // shorter than the new bytes.
  ok = ok && WriteAllAt(fd, bytes, 0) && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
       fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok ? Written::kWritten : Written::kFailed;
}
