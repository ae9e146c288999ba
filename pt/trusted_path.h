// Following a path without trusting what others may change on the way.
//
// Looking at a path (stat) and then using it (dlopen, open) is two walks of
// the path, and whoever may write a folder on it can rename something else
// into place between them. The walk here opens every folder from "/" down by
// descriptor (O_PATH, never following a link by itself), checks each folder
// before it takes an entry from it, reads symbolic links with readlinkat and
// follows them by hand, and hands the caller the folder that holds the last
// name, open. What the caller then opens relative to that descriptor is what
// was checked, as long as the folder itself is one that nobody else may
// write (FolderTrusted, for the caller to apply to the last folder with the
// rule it needs).
//
// Who may be trusted (PathTrust): root, and, for a process that does not run
// as root, its own user and the members of its groups. A folder is trusted
// for taking an entry from it when it belongs to root or to the trusted user
// and either
//   - nobody else may write it: its group may write only when the group is
//     one of the trusted groups, others may not; or
//   - it is sticky (like /tmp) and the entry belongs to root or to the
//     trusted user: in a sticky folder only the entry's owner, the folder's
//     owner and root may rename or remove an entry.
// A symbolic link is followed only when it belongs to root or to the trusted
// user. Permission bits are what is looked at; access control lists are not.
//
// Paths are bytes, as the file system has them; the texts of refusals name
// the folders and links as walked, links resolved.
#ifndef KORVID_PT_TRUSTED_PATH_H_
#define KORVID_PT_TRUSTED_PATH_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "pt/unique_fd.h"

namespace pt {

// Whose changes to a path may be trusted: root's and user's, and those of
// the members of groups.
struct PathTrust {
  uid_t user = 0;
  std::vector<gid_t> groups;

  // Root alone for a process that runs as root (effective user 0);
  // otherwise its effective user, its effective group and its
  // supplementary groups.
  static PathTrust OfThisProcess();
  bool TrustsOwner(uid_t owner) const { return owner == 0 || owner == user; }
};

// Where a walk ended: the last name of the path, never a symbolic link, in
// the folder that holds it.
struct WalkedPath {
  unique_fd folder;        // that folder, open with O_PATH | O_DIRECTORY
  struct stat folderInfo;  // its fstat
  std::string folderPath;  // its absolute path as walked: no links in it
  std::string name;        // the last name; "" when the path is "/" itself
  bool exists = false;     // whether the name is there
  struct stat info;        // the name's fstatat without following, when it exists

  // folderPath and name joined.
  std::string Path() const;
};

// Walks path, an absolute path, from "/" as described above: every folder
// that the walk takes an entry from is checked with FolderTrusted, every
// link's owner is checked, links are followed (a relative one from the
// folder that holds it; at most 40), and ".." takes the walk back to the
// folder it came from. The last folder is not checked (see above). True
// with *end filled when the walk reaches the last name, whether or not it
// exists; false with *why naming the folder or link that stopped it, or
// what could not be examined.
[[nodiscard]] bool WalkTrusted(const std::string& path, const PathTrust& trust, WalkedPath* end,
                               std::string* why);

// Whether a folder, whose fstat is folder and whose path is folderPath, is
// trusted for taking the entry entryName, whose fstatat is *entry, from it
// (entry null: for creating a name in it, which a sticky folder does not make
// safe). False with *why, for example "the folder /srv/x has owner uid 1000,
// group 1000 and mode 0755".
[[nodiscard]] bool FolderTrusted(const struct stat& folder, const std::string& folderPath,
                                 const PathTrust& trust, const struct stat* entry,
                                 const std::string& entryName, std::string* why);

// Whether nobody but the trusted may write the folder at all: FolderTrusted
// without the sticky exception, for a folder whose every entry matters (a
// plugin folder, where anyone who may write could add a file).
[[nodiscard]] bool FolderWritableOnlyByTrusted(const struct stat& folder,
                                               const std::string& folderPath,
                                               const PathTrust& trust, std::string* why);

// The absolute form of path: as it is when it starts with "/", otherwise
// after the working folder. False with *why when the working folder cannot
// be found (it was removed, say).
[[nodiscard]] bool AbsolutePath(const std::string& path, std::string* absolute, std::string* why);

}  // namespace pt

#endif  // KORVID_PT_TRUSTED_PATH_H_
