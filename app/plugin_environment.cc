#include "app/plugin_environment.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/plugin_log.h"
#include "core/plugin_settings.h"
#include "monitor/core_settings.h"

namespace {

std::string WorkingDirectory() {
  char path[PATH_MAX];
  if (getcwd(path, sizeof path) == nullptr) return ".";
  return path;
}

// NOLINTBEGIN(concurrency-mt-unsafe): main thread, before any plugin runs.
void SetUnlessGiven(const char* name, const std::string& value) {
  const char* given = getenv(name);
  if (given == nullptr || given[0] == '\0') setenv(name, value.c_str(), 1);
}

// NOLINTEND(concurrency-mt-unsafe)

}  // namespace

const char* PluginLogTargetName(PluginLogTarget target) {
  switch (target) {
    case PluginLogTarget::kSyslog:
      return "syslog";
    case PluginLogTarget::kJournal:
      return "journal";
    case PluginLogTarget::kStderrDated:
      return "stderr-dated";
    case PluginLogTarget::kStderr:
      break;
  }
  return "stderr";
}

std::string SettingsFolderOf(const char* settingsFile) {
  char resolved[PATH_MAX];
  if (realpath(settingsFile, resolved) == nullptr) return WorkingDirectory();
  char* slash = strrchr(resolved, '/');
  if (slash == nullptr) return WorkingDirectory();
  if (slash == resolved) return "/";
  *slash = '\0';
  return resolved;
}

void ExportPluginEnvironment(PluginLogTarget target, int maxPriority, const std::string& stateDir) {
  // NOLINTBEGIN(concurrency-mt-unsafe): see the header.
  setenv(KORVID_LOG_ENV, PluginLogTargetName(target), 1);
  const char level[2] = {static_cast<char>('0' + (maxPriority < 0   ? 0
                                                  : maxPriority > 7 ? 7
                                                                    : maxPriority)),
                         '\0'};
  setenv(KORVID_LOG_LEVEL_ENV, level, 1);
  // NOLINTEND(concurrency-mt-unsafe)
  SetUnlessGiven(KORVID_SETTINGS_DIR_ENV, SettingsFolderOf(kSettingsFileName));
  SetUnlessGiven(KORVID_STATE_DIR_ENV, stateDir);
}
