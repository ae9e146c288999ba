/*
 * Walks an absolute path one name at a time, over a queue of names still to take and a stack of
 * open folders whose top is where the next name is looked up. A folder pushes a level, ".." pops
 * one, and a link puts the names of its target at the front of the queue. Lookups start from the
 * top descriptor, so renaming a folder already passed does not redirect the walk. It ends on the
 * last name once that is not a link, and the descriptor of the folder holding it moves to the
 * caller.
 */
#include "pt/trusted_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "pt/error_text.h"

namespace pt {

namespace {

// Links followed before the chain is taken for a loop (the kernel's own bound).
constexpr int kMostLinks = 40;

std::string Join(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Mode(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The names of a path, without empty ones and ".", in order.
std::deque<std::string> Split(const std::string& path) {
  std::deque<std::string> names;
  size_t start = 0;
  // A start equal to the size gives one last empty piece, which is dropped, so "/a/./b/" gives a,
  // b. ".." stays in, because only the walk knows which folder to go back to.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    start = slash + 1;
  }
  return names;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A folder the walk holds: open, examined, and its path as walked.
struct Level {
  unique_fd fd;
  struct stat info;
  std::string path;
};

bool OpenRoot(Level* level, std::string* why) {
  level->fd = unique_fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  level->path = "/";
  if (!level->fd.ok() || fstat(level->fd.get(), &level->info) != 0) {
    *why = "/ cannot be examined: " + pt::ErrorText(errno);
    return false;
  }
  return true;
}

bool GroupMayWriteUntrusted(const struct stat& folder, const PathTrust& trust) {
  if ((folder.st_mode & S_IWGRP) == 0) return false;
  // With no trusted groups, as for root, a group write bit counts as untrusted even for group 0.
  return std::find(trust.groups.begin(), trust.groups.end(), folder.st_gid) == trust.groups.end();
}

std::string FolderRefusal(const struct stat& folder, const std::string& folderPath) {
  return "the folder " + folderPath + " has owner uid " + std::to_string(folder.st_uid) +
         ", group " + std::to_string(folder.st_gid) + " and mode " + Mode(folder.st_mode);
}

}  // namespace

PathTrust PathTrust::OfThisProcess() {
  PathTrust trust;
  trust.user = geteuid();
  if (trust.user == 0) return trust;
  trust.groups.push_back(getegid());
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    // POSIX leaves open whether getgroups() lists the effective group, hence the push above; a
    // duplicate does no harm in a list that is only searched.
    if (got > 0) trust.groups.insert(trust.groups.end(), groups.begin(), groups.begin() + got);
  }
  return trust;
}

std::string WalkedPath::Path() const { return Join(folderPath, name); }

bool FolderWritableOnlyByTrusted(const struct stat& folder, const std::string& folderPath,
                                 const PathTrust& trust, std::string* why) {
  if (trust.TrustsOwner(folder.st_uid) && (folder.st_mode & S_IWOTH) == 0 &&
      !GroupMayWriteUntrusted(folder, trust)) {
    return true;
  }
  *why = FolderRefusal(folder, folderPath);
  return false;
}

bool FolderTrusted(const struct stat& folder, const std::string& folderPath, const PathTrust& trust,
                   const struct stat* entry, const std::string& entryName, std::string* why) {
  // The owner is tested before the mode: an owner may change the mode at will, and may remove
  // entries in spite of the sticky bit.
  if (!trust.TrustsOwner(folder.st_uid)) {
    *why = FolderRefusal(folder, folderPath);
    return false;
  }
  if ((folder.st_mode & S_IWOTH) == 0 && !GroupMayWriteUntrusted(folder, trust)) return true;
  // Others may write, but in a sticky folder only an entry's owner (beside
  // the folder's and root) may rename or remove it.
  if ((folder.st_mode & S_ISVTX) != 0 && entry != nullptr) {
    if (trust.TrustsOwner(entry->st_uid)) return true;
    *why = Join(folderPath, entryName) + " belongs to uid " + std::to_string(entry->st_uid) +
           " in the folder " + folderPath + ", which others may write (mode " +
           Mode(folder.st_mode) + ")";
    return false;
  }
  *why = FolderRefusal(folder, folderPath);
  return false;
}

bool WalkTrusted(const std::string& path, const PathTrust& trust, WalkedPath* end,
                 std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = path + " is not an absolute path";
    return false;
  }
  // The first level, "/", stays for the whole walk, so ".." at the root remains there.
  std::vector<Level> stack(1);
  if (!OpenRoot(&stack[0], why)) return false;
  std::deque<std::string> names = Split(path);
  if (names.empty()) {
    *why = "the path " + path + " names no file";
    return false;
  }
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      // Back to the folder the walk came from: the one that holds this one.
      if (stack.size() > 1) stack.pop_back();
      if (names.empty()) {
        *why = "the path " + path + " ends in a folder";
        return false;
      }
      continue;
    }
    Level& here = stack.back();
    const std::string entryPath = Join(here.path, name);
    struct stat info;
    if (fstatat(here.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      // A missing last name is a result, not a refusal, so a caller can go on to create it. info
      // is unfilled then and is not read before the return.
      if (error == ENOENT && names.empty()) {
        end->exists = false;
      } else {
        *why = entryPath + " cannot be examined: " + pt::ErrorText(error);
        return false;
      }
    } else if (S_ISLNK(info.st_mode)) {
      if (!FolderTrusted(here.info, here.path, trust, &info, name, why)) return false;
      // FolderTrusted() accepts a folder closed to others without looking at the entry's owner, so
      // the link's owner needs its own test.
      if (!trust.TrustsOwner(info.st_uid)) {
        *why = "the symbolic link " + entryPath + " belongs to uid " + std::to_string(info.st_uid);
        return false;
      }
      // One count serves the whole walk: 40 links pass and the 41st is refused. Without it a link
      // to itself would refill the queue forever.
      if (++links > kMostLinks) {
        *why = "more than " + std::to_string(kMostLinks) + " symbolic links lead on from " + path;
        return false;
      }
      char text[PATH_MAX];
      const ssize_t length = readlinkat(here.fd.get(), name.c_str(), text, sizeof text);
      // readlinkat() cuts a long target without an error, so a full buffer is refused as possibly
      // cut. An empty target is refused too, so target[0] below is a real character.
      if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
        *why = "the symbolic link " + entryPath + " cannot be read";
        return false;
      }
      const std::string target(text, static_cast<size_t>(length));
      std::deque<std::string> targetNames = Split(target);
      // For /d/link/x with link pointing to "../e", the queue goes from x to "..", e, x, and the
      // walk ends at /e/x.
      names.insert(names.begin(), targetNames.begin(), targetNames.end());
      // An absolute target starts again from "/", closing the folders above it; a relative one
      // goes on from the link's own folder, still on top.
      if (target[0] == '/') stack.resize(1);
      if (names.empty()) {
        *why = "the symbolic link " + entryPath + " leads to a folder";
        return false;
      }
      continue;
    } else {
      end->exists = true;
      end->info = info;
    }
    if (names.empty()) {
      // The last name, and not a link: the caller checks its folder.
      end->folder = std::move(here.fd);
      end->folderInfo = here.info;
      end->folderPath = here.path;
      end->name = name;
      return true;
    }
    if (!FolderTrusted(here.info, here.path, trust, &info, name, why)) return false;
    if (!S_ISDIR(info.st_mode)) {
      *why = entryPath + " is not a folder";
      return false;
    }
    Level next;
    // O_NOFOLLOW with O_DIRECTORY makes the open fail if a link has taken the folder's place since
    // fstatat().
    next.fd = unique_fd(
        openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.fd.ok() || fstat(next.fd.get(), &next.info) != 0) {
      *why = entryPath + " cannot be examined: " + pt::ErrorText(errno);
      return false;
    }
    // The sticky rule judged the owner in info, so the folder opened must be the one examined, not
    // another renamed into place between the two calls.
    if (!SameFile(next.info, info)) {
      *why = entryPath + " changed while it was examined";
      return false;
    }
    next.path = entryPath;
    stack.push_back(std::move(next));
  }
  // Not reached: the loop returns on the last name.
  *why = "the path " + path + " names no file";
  return false;
}

// The path is joined as it stands: with /srv as the working folder, "../x" gives "/srv/../x" and
// an empty path gives "/srv".
bool AbsolutePath(const std::string& path, std::string* absolute, std::string* why) {
  if (!path.empty() && path[0] == '/') {
    *absolute = path;
    return true;
  }
  std::vector<char> folder(PATH_MAX);
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) {
      *why = "the working folder cannot be found: " + pt::ErrorText(errno);
      return false;
    }
    folder.resize(folder.size() * 2);
  }
  *absolute = Join(folder.data(), path);
  return true;
}

}  // namespace pt
