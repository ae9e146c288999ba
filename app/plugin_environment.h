// What the core tells its plugins through the environment, for the helpers
// of core/plugin_log.h (where to log) and core/plugin_settings.h (where a
// plugin's settings file is, where it may write):
//
//   KORVID_LOG           where the core logs in this mode
//   KORVID_LOG_LEVEL     the highest syslog priority the core writes
//   KORVID_SETTINGS_DIR  the folder of the settings file core.xml as the
//                        operator edits it (the target of a link named
//                        core.xml), or the working directory
//   KORVID_STATE_DIR     the installation's state folder (app/installation.h);
//                        a value already in the environment stands, so
//                        that an operator can point plugins elsewhere (so
//                        does one of KORVID_SETTINGS_DIR)
//
// Main thread, once, after the working directory is the executable's and
// before the core loads a plugin: setenv is not safe beside threads that
// read the environment, and plugins read it from any thread.
#ifndef KORVID_APP_PLUGIN_ENVIRONMENT_H_
#define KORVID_APP_PLUGIN_ENVIRONMENT_H_

#include <string>

// The log forms of core/plugin_log.h.
enum class PluginLogTarget { kStderr, kStderrDated, kJournal, kSyslog };

// The value of KORVID_LOG for a target.
const char* PluginLogTargetName(PluginLogTarget target);

// The settings folder: the folder of the file that `settingsFile` (relative
// to the working directory) names once every link is resolved, or the
// working directory when it does not resolve. Absolute.
std::string SettingsFolderOf(const char* settingsFile);

void ExportPluginEnvironment(PluginLogTarget target, int maxPriority, const std::string& stateDir);

#endif  // KORVID_APP_PLUGIN_ENVIRONMENT_H_
