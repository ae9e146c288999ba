// Reading and replacing the core's settings file without trusting what the
// path names: the reader accepts only a bounded regular file and never blocks
// (a FIFO, a directory or a device under the name is refused), and the writer
// never truncates in place, so a failed write leaves the old file whole.
#ifndef KORVID_MONITOR_SETTINGS_FILE_H_
#define KORVID_MONITOR_SETTINGS_FILE_H_

#include <stddef.h>

#include <string>

class TiXmlDocument;

// Settings files larger than this are not read. The core's own file is under
// a hundred bytes; the bound also bounds how deeply a document can nest, and
// so the stack the XML parser needs on the scheduler thread.
constexpr size_t kSettingsFileMaxBytes = 16 * 1024;

// Reads the whole file into *bytes. False (and *bytes unspecified) when the
// path cannot be opened, is not a regular file once opened (symbolic links are
// followed: reading through one is harmless), or holds more than
// kSettingsFileMaxBytes.
bool ReadSettingsFile(const std::string& path, std::string* bytes);

// Writes the document as TinyXML's file printing has it (SaveFile) to a new
// file beside the path, created exclusively, flushes it to disk and renames it
// over the path. A symbolic link at the path is itself replaced, never written
// through. A regular file at the path keeps its permission bits; one that this
// process may not write is left alone (false), as a truncating write would
// have failed too. On any failure the temporary file is removed and whatever
// the path held before is unchanged.
bool ReplaceWithDocument(const std::string& path, const TiXmlDocument& document);

#endif  // KORVID_MONITOR_SETTINGS_FILE_H_
