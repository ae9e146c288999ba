// StartWindowLog: the log target of the daemon's background process. Every
// line goes to the system log, as with wxLogSyslog; until EndCopy(), each is
// also written with its level (app/stderr_log.h, the plain form) to the
// standard error of the foreground process, which waits for the start's
// status, so that the operator who started the daemon sees why a start
// failed. The daemon gives it no copy when that standard error is the
// journal, which has the system log's lines already.
#ifndef KORVID_APP_START_WINDOW_LOG_H_
#define KORVID_APP_START_WINDOW_LOG_H_

#include <atomic>

#include "app/wx_log_syslog.h"

class StartWindowLog : public wxLogSyslog {
 public:
  // copyFd: a duplicate of the foreground's standard error, owned by the
  // target from here on; -1 for no copy.
  StartWindowLog(const char* ident, int copyFd);

  // Main thread, once the status is sent. The descriptor is pointed at
  // /dev/null rather than closed: a line that another thread is writing still
  // finds it open, and no later descriptor takes its number.
  void EndCopy();

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  const int copyFd_;
  std::atomic<bool> copying_{true};
};

#endif  // KORVID_APP_START_WINDOW_LOG_H_
