// SettingsFile: the core's settings file, found without trusting what others
// may change on the way, read without blocking, and written only when its
// bytes change, keeping its owner, group and mode.
//
// Finding. The path (relative: in the working folder) is walked from "/"
// with pt::WalkTrusted (pt/trusted_path.h) under this process's trust: every
// folder on the way, and on the way of each symbolic link, must belong to
// root or to this process's user and be writable by nobody else (its group
// may write it when the group is one of this process's; a sticky folder
// others may write is passed through when the entry taken from it is root's
// or this user's), and every link must belong to root or to this user. The
// folder that holds the file is checked the same way, with one addition for
// a process that runs as root: that folder may also be writable by its own
// group (the packaged /etc/korvid is root:korvid 0775, so that the default
// unit's core, user korvid, can rewrite its file). Everything done in that
// folder goes through its descriptor with names that are never followed as
// links, so its group can change the setting (which the packaged file's
// mode grants it anyway) but cannot lead root's reads or writes elsewhere;
// a file there with more than one hard link is never written in place.
//
// Reading takes only a regular file of at most kSettingsFileMaxBytes and
// never blocks: a FIFO, a directory or a device under the name is refused.
//
// Writing. Nothing is written when the file holds the bytes already. A new
// file renamed over the old one keeps the old one's owner and group only when
// this process's user owns the old file and the new one gets its group (the
// process's group, or the folder's when the folder is set-group-ID): then the
// bytes go to a new file in the folder, created exclusively, flushed to disk
// and renamed over the name, so a failed write leaves the old file whole.
// Otherwise (a root:korvid file written by korvid, or by root) the file is
// rewritten in place, which keeps owner, group and mode without changing
// ownership (fchown is outside the units' system-call filter): the new bytes
// over the old ones, then the file cut to their length and flushed. A write
// that fails there part of the way can leave a broken file, which the next
// start reports, keeps and writes afresh.
#ifndef KORVID_MONITOR_SETTINGS_FILE_H_
#define KORVID_MONITOR_SETTINGS_FILE_H_

#include <stddef.h>
#include <sys/stat.h>

#include <string>

#include "pt/trusted_path.h"

// Settings files larger than this are not read. The core's own file is under
// a hundred bytes; an operator's may carry comments.
constexpr size_t kSettingsFileMaxBytes = 1024 * 1024;

class SettingsFile {
 public:
  // Walks to the file that path names. Touches nothing.
  explicit SettingsFile(const std::string& path);
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // False when the path must not be followed (Refusal() says why): the file
  // is then neither read nor written.
  bool Found() const { return refusal_.empty(); }
  const std::string& Refusal() const { return refusal_; }
  // The file that the operator edits: absolute, every link resolved (the
  // path made absolute when the walk was refused).
  const std::string& Path() const { return path_; }
  // The file's own name, without its folder ("core.xml").
  const std::string& Name() const { return walked_.name; }

  // Reads the whole file into *bytes and returns true. False when there is
  // no file at all (*problem empty), or, with *problem saying why, when it
  // cannot be opened or read, is not a regular file, or holds more than
  // kSettingsFileMaxBytes.
  bool Read(std::string* bytes, std::string* problem);

  // Keeps a copy of a non-empty regular file as NAME.bad beside it (*kept:
  // its path), replacing an older one, put in place by rename. False when
  // there is nothing to keep or it could not be kept.
  bool KeepAsBad(std::string* kept);

  enum class Written { kUnchanged, kWritten, kFailed };
  // Makes the file hold bytes, as described above. A directory under the
  // name, a file this process may not write and a failed write leave
  // everything as it was (kFailed); a FIFO or device under the name is
  // replaced by a new file.
  Written Write(const std::string& bytes);

 private:
  // old: the regular file that the new one replaces, whose mode it takes;
  // null when there is none.
  Written Replace(const std::string& bytes, const struct stat* old);
  Written Overwrite(const std::string& bytes, const struct stat& old);

  pt::WalkedPath walked_;
  std::string path_;
  std::string refusal_;
  // What Read() found, for Write(): the bytes of a regular file read whole.
  bool read_ = false;
  std::string bytes_;
};

#endif  // KORVID_MONITOR_SETTINGS_FILE_H_
