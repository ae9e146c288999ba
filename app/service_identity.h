// Who a core is and what it starts with, as the identity line at start and
// every status answer tell it, and the setting in effect as the start reads
// core.xml (without writing it).
//
// Main thread.
#ifndef KORVID_APP_SERVICE_IDENTITY_H_
#define KORVID_APP_SERVICE_IDENTITY_H_

#include <string>

#include <wx/filename.h>

#include "app/status_snapshot.h"

// core.xml as the start reads it, from the working directory.
struct SettingsInEffect {
  // The file itself, absolute: the end of its chain of links, which is what
  // the operator edits (SettingsFile, monitor/settings_file.h).
  std::string file;
  bool exists = false;
  bool watch = true;
  // Why the file gives no setting (the start then watches memory, the
  // default); empty when it gives one, or when there is no file.
  std::string problem;
};
SettingsInEffect ReadSettingsInEffect();

// The identity of this process, a core in `mode` ("daemon", "foreground",
// "console") whose executable is `executable` and whose settings file is
// `settingsFile` (SettingsInEffect::file).
ServiceIdentity DescribeService(const char* mode, const wxFileName& executable,
                                const std::string& settingsFile, int64_t stallMillis);

// "qorbserver VERSION starting: PID N, user U, mode M, plugins FOLDER,
// settings FILE, memory watched" (or "memory not watched").
wxString IdentityLine(const ServiceIdentity& identity, bool memoryWatched);

// The user the process runs as: its name, or the number when it has none.
std::string ProcessUser();

#endif  // KORVID_APP_SERVICE_IDENTITY_H_
