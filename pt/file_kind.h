// The kind of a file that is not a regular one, as messages name it: "a
// FIFO", "a directory", ... The loader, the settings file and qorb-inspect
// refuse such files and say what they found.
#ifndef KORVID_PT_FILE_KIND_H_
#define KORVID_PT_FILE_KIND_H_

#include <sys/stat.h>

namespace pt {

inline const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

}  // namespace pt

#endif  // KORVID_PT_FILE_KIND_H_
