#include "app/wx_log_syslog.h"

#include <syslog.h>

wxLogSyslog::wxLogSyslog(const char* ident) : identity(ident != nullptr ? ident : "") {
  openlog(identity.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

wxLogSyslog::~wxLogSyslog() { closelog(); }

int wxLogSyslog::Priority(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
      return LOG_CRIT;
    case wxLOG_Error:
      return LOG_ERR;
    case wxLOG_Warning:
      return LOG_WARNING;
    case wxLOG_Message:
      return LOG_INFO;
    case wxLOG_Status:
      return LOG_NOTICE;
    case wxLOG_Info:
      return LOG_INFO;
    case wxLOG_Debug:
    case wxLOG_Trace:
      return LOG_DEBUG;
    default:
      return LOG_INFO;
  }
}

void wxLogSyslog::WriteRaw(wxLogLevel level, const char* text) {
  syslog(Priority(level), "%s", text);
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg,
                              const wxLogRecordInfo& /*info*/) {
  DoLogTextAtLevel(level, msg);
}

void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) {
  // UTF-8 rather than the C locale's encoding, in which a plugin file name
  // with non-ASCII characters would not convert and the line would be lost.
  // The facility is the one given to openlog.
  syslog(Priority(level), "%s", static_cast<const char*>(msg.utf8_str()));
}
