#include "app/service_identity.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include "core/core_version.h"
#include "core/plugin_loader.h"
#include "monitor/core_settings.h"
#include "monitor/settings_file.h"

namespace {

std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

}  // namespace

SettingsInEffect ReadSettingsInEffect() {
  SettingsInEffect settings;
  SettingsFile file(kSettingsFileName);
  settings.file = file.Path();
  if (!file.Found()) {
    settings.exists = true;
    settings.problem = "it is neither read nor written: " + file.Refusal();
    return settings;
  }
  std::string bytes, problem;
  if (file.Read(&bytes, &problem)) {
    settings.exists = true;
    const ThrottlingSetting setting = ParseThrottlingSetting(bytes);
    settings.watch = setting.watch;
    settings.problem = setting.problem;
  } else if (!problem.empty()) {
    settings.exists = true;
    settings.problem = problem;
  }
  return settings;
}

std::string ProcessUser() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(geteuid());
}

ServiceIdentity DescribeService(const char* mode, const wxFileName& executable,
                                const std::string& settingsFile, int64_t stallMillis) {
  ServiceIdentity identity;
  identity.version = CoreVersionText();
  identity.pid = static_cast<long>(getpid());
  identity.user = ProcessUser();
  identity.mode = mode;
  identity.startedSeconds = static_cast<int64_t>(time(nullptr));
  identity.pluginsFolder = Utf8(PluginFolder(executable));
  identity.settingsFile = settingsFile;
  identity.stallMillis = stallMillis;
  return identity;
}

wxString IdentityLine(const ServiceIdentity& identity, bool memoryWatched) {
  return wxString::Format(
      wxT("qorbserver %s starting: PID %ld, user %s, mode %s, plugins %s, settings %s, memory %s"),
      wxString::FromUTF8(identity.version.c_str()), identity.pid,
      wxString::FromUTF8(identity.user.c_str()), wxString::FromUTF8(identity.mode.c_str()),
      wxString::FromUTF8(identity.pluginsFolder.c_str()),
      wxString::FromUTF8(identity.settingsFile.c_str()),
      memoryWatched ? wxT("watched") : wxT("not watched"));
}
