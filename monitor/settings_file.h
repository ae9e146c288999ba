// Reading and replacing the core's settings file without trusting what the
// path names: the reader accepts only a bounded regular file and never blocks
// (a FIFO, a directory or a device under the name is refused), and the writer
// never truncates in place, so a failed write leaves the old file whole.
//
// A settings file may be a symbolic link, so that a package can keep the real
// file elsewhere (under /etc, say) from a folder the service may not write:
// the file is read through the link and rewritten where the link leads.
#ifndef KORVID_MONITOR_SETTINGS_FILE_H_
#define KORVID_MONITOR_SETTINGS_FILE_H_

#include <stddef.h>

#include <string>

class TiXmlDocument;

// Settings files larger than this are not read. The core's own file is under
// a hundred bytes; an operator's may carry comments.
constexpr size_t kSettingsFileMaxBytes = 1024 * 1024;

// Reads the whole file (through symbolic links) into *bytes and returns
// true. False when there is no file at all (*problem empty), or, with
// *problem saying why, when the path cannot be opened or read, is not a
// regular file once opened, or holds more than kSettingsFileMaxBytes.
bool ReadSettingsFile(const std::string& path, std::string* bytes, std::string* problem);

// Where a write to path goes: the path itself, or, when it is a symbolic
// link, the file that its chain of links names in the end (a relative link
// taken from the link's own folder), existing or not. False, with *refusal,
// when the chain must not be followed: a link owned by neither this
// process's user nor root (anyone else who could place it there could make
// the core overwrite any file it may write), more than 40 links, or a last
// name that exists but is not a regular file. Without links, whatever the
// path names is the target.
bool SettingsFileTarget(const std::string& path, std::string* target, std::string* refusal);

// Writes the document as TinyXML's file printing has it (SaveFile) to a new
// file in the target's folder, created exclusively, flushes it to disk and
// renames it over the target, which must not be a symbolic link (see
// SettingsFileTarget). A regular file at the target keeps its permission
// bits (and its owner, where this process may give it); one that this
// process may not write is left alone (false), as a truncating write would
// have failed too. On any failure the temporary file is removed and
// whatever the target held before is unchanged.
bool ReplaceWithDocument(const std::string& target, const TiXmlDocument& document);

// Keeps the bytes of a non-empty regular file at the target as
// target + ".bad" (*kept), replacing an older one: a hard link where the file
// system allows it, a copy otherwise, each put in place by rename. False
// when there is nothing to keep or it could not be kept.
bool KeepAsBad(const std::string& target, std::string* kept);

#endif  // KORVID_MONITOR_SETTINGS_FILE_H_
