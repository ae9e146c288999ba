/*
 * Matches a level name to its LogLevel, then turns that into wxLog's global threshold and verbose
 * flag plus the syslog priority returned for plugins.
 */
#include "app/log_level.h"

#include <syslog.h>

#include <wx/log.h>

bool ParseLogLevel(const wxString& text, LogLevel* level) {
  static const struct {
    const char* name;
    LogLevel level;
  } kNames[] = {{"error", LogLevel::kError},
                {"warning", LogLevel::kWarning},
                {"info", LogLevel::kInfo},
                {"debug", LogLevel::kDebug}};
  for (const auto& known : kNames) {
    // The match is exact: "Info" fits no entry, so the caller gets false and *level keeps its
    // value.
    if (text == known.name) {
      *level = known.level;
      return true;
    }
  }
  return false;
}

int ApplyLogLevel(LogLevel level, bool consoleMode) {
  if (level == LogLevel::kDefault) {
    // With verbose already on, a console takes the kInfo path below instead of being cut to
    // wxLOG_Status.
    if (consoleMode && !wxLog::GetVerbose()) {
      // Errors, warnings, messages and notices: what the console always
      // showed.
      wxLog::SetLogLevel(wxLOG_Status);
      return LOG_INFO;
    }
    level = LogLevel::kInfo;
  }
  switch (level) {
    case LogLevel::kError:
      wxLog::SetLogLevel(wxLOG_Error);
      wxLog::SetVerbose(false);
      return LOG_ERR;
    case LogLevel::kWarning:
      wxLog::SetLogLevel(wxLOG_Warning);
      wxLog::SetVerbose(false);
      return LOG_WARNING;
    case LogLevel::kDebug:
      wxLog::SetLogLevel(wxLOG_Max);
      wxLog::SetVerbose(true);
      return LOG_DEBUG;
    case LogLevel::kInfo:
    case LogLevel::kDefault:
      break;
  }
  wxLog::SetLogLevel(wxLOG_Info);
  // wxLogInfo needs the verbose flag as well as the level; without it informational lines would be
  // dropped.
  wxLog::SetVerbose(true);
  return LOG_INFO;
}
