#include "app/start_window_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/stderr_log.h"

StartWindowLog::StartWindowLog(const char* ident, int copyFd)
    : wxLogSyslog(ident), copyFd_(copyFd) {
  if (copyFd_ < 0) copying_.store(false);
}

void StartWindowLog::EndCopy() {
  // The exchange lets only the first call go on; a target built with a negative descriptor never
  // reaches dup3.
  if (!copying_.exchange(false)) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  dup3(null, copyFd_, O_CLOEXEC);
  close(null);
}

void StartWindowLog::DoLogRecord(wxLogLevel level, const wxString& msg,
                                 const wxLogRecordInfo& info) {
  wxLogSyslog::DoLogRecord(level, msg, info);
  if (!copying_.load()) return;
  const std::string line = FormatLogLine(level, msg, info, false);
  WriteText(copyFd_, line.data(), line.size());
}
