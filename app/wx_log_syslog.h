// wxLogSyslog: a wxLog target that hands every log line to the system log.
//
// The constructor opens the system log under the given identity with LOG_PID
// and LOG_CONS for the facility LOG_DAEMON; the destructor closes it. Each
// record is sent as the bare message (no time stamp, level word or other
// prefix: the system log stamps its lines itself), passed as data to a fixed
// "%s" format, at the priority of its level:
//
//   wxLOG_FatalError  LOG_CRIT      wxLOG_Status  LOG_NOTICE
//   wxLOG_Error       LOG_ERR       wxLOG_Info    LOG_INFO
//   wxLOG_Warning     LOG_WARNING   wxLOG_Debug   LOG_DEBUG
//   wxLOG_Message     LOG_INFO      wxLOG_Trace   LOG_DEBUG
//   any other level (wxLOG_Progress, user levels)  LOG_INFO
//
// A system error's text, which wxBase appends to the message of
// wxLogSysError, is part of the message and is kept.
//
// Threads: after construction the target holds no mutable state, so it may
// log from any thread. (wxBase itself buffers log calls made off the main
// thread until the main thread flushes.) The system log keeps one
// process-wide connection: only one target should exist at a time.
#ifndef KORVID_APP_WX_LOG_SYSLOG_H_
#define KORVID_APP_WX_LOG_SYSLOG_H_

#include <string>

#include <wx/log.h>

class wxLogSyslog : public wxLog {
 public:
  // A null identity is taken as the empty one.
  explicit wxLogSyslog(const char* ident);
  ~wxLogSyslog() override;
  wxLogSyslog(const wxLogSyslog&) = delete;
  wxLogSyslog& operator=(const wxLogSyslog&) = delete;

  // The syslog priority of a wxBase log level.
  static int Priority(wxLogLevel level);
  // One line straight to the system log, allocating nothing: the raw writer
  // of the core's threads while this target is theirs (events/any_thread_log.h).
  static void WriteRaw(wxLogLevel level, const char* text);

 protected:
  // Passes the bare message on; the framework's formatter would add a time
  // stamp and a level word.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;

 private:
  // openlog keeps the pointer and uses it for every later line, so the bytes
  // live as long as the target. Set at construction, then read-only.
  const std::string identity;
};

#endif  // KORVID_APP_WX_LOG_SYSLOG_H_
