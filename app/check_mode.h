// Check mode (-t/--check): what a start of this installation would do, told
// without starting it. Reads core.xml as the start reads it (and never
// writes it), lists the plugins folder as the loader does, and loads each
// plugin file in a child process of its own (the inspector's loading,
// sdk/inspect/plugin_report.h: Load, then Unload for an accepted plugin), so
// that a Load that crashes or hangs is reported, not fatal; the plugins get
// the environment of a console start (app/plugin_environment.h), exported by
// the caller. Takes no lock and starts no core: a running core is never
// disturbed.
//
// Prints one line per finding on standard output; exits 0 when the start
// would load every plugin file and the setting is valid, 1 otherwise.
// Main thread, with no other thread running.
#ifndef KORVID_APP_CHECK_MODE_H_
#define KORVID_APP_CHECK_MODE_H_

#include <wx/filename.h>

// How long one plugin's Load (and Unload) may take in its child process.
constexpr int kCheckLoadSeconds = 30;

int RunCheck(const wxFileName& executable);

#endif  // KORVID_APP_CHECK_MODE_H_
