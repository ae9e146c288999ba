// --log-level error|warning|info|debug: the lines the core writes in every
// mode, and the level its plugins are told (KORVID_LOG_LEVEL,
// core/plugin_log.h).
//
//   level    the core's own lines                     plugins' highest priority
//   error    errors                                   LOG_ERR (3)
//   warning  errors and warnings                      LOG_WARNING (4)
//   info     and notices and informational lines      LOG_INFO (6)
//   debug    everything                               LOG_DEBUG (7)
//
// Without the switch: info in daemon and foreground mode; in console mode
// what it always showed (no informational lines unless --verbose).
//
// Main thread, before the core starts.
#ifndef KORVID_APP_LOG_LEVEL_H_
#define KORVID_APP_LOG_LEVEL_H_

#include <wx/string.h>

enum class LogLevel { kDefault, kError, kWarning, kInfo, kDebug };

// False for anything but the four names.
bool ParseLogLevel(const wxString& text, LogLevel* level);

// Sets the framework's level and verbosity for `level` (kDefault: the
// mode's default, console or not) and returns the priority for plugins.
int ApplyLogLevel(LogLevel level, bool consoleMode);

#endif  // KORVID_APP_LOG_LEVEL_H_
