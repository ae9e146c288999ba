/*
 * Turns a log record into finished bytes and puts them on a descriptor. FormatLogLine assembles
 * the whole text in memory, and StderrLineLog passes it to WriteText in one piece.
 * WriteJournalRawLine bypasses both wxString and std::string by formatting into a stack buffer.
 * Both routes take the number from wxLogSyslog::Priority, so a level maps to the same priority on
 * either.
 */
#include "app/stderr_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "app/wx_log_syslog.h"
#include "core/plugin_log.h"

namespace {

std::string Head(int priority, const wxLogRecordInfo& info, bool journal, bool dated) {
  char head[64];
  if (journal) {
    snprintf(head, sizeof head, "<%d>", priority);
    return head;
  }
  const time_t seconds = static_cast<time_t>(info.timestampMS / 1000);
  struct tm local;
  char clock[32] = "";
  if (localtime_r(&seconds, &local) != nullptr) {
    strftime(clock, sizeof clock, dated ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &local);
  }
  snprintf(head, sizeof head, "%s: %s: ", clock, KorvidLogLevelName(priority));
  return head;
}

}  // namespace

std::string FormatLogLine(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info,
                          bool journal, bool dated) {
  const std::string head = Head(wxLogSyslog::Priority(level), info, journal, dated);
  const wxScopedCharBuffer bytes = text.utf8_str();
  std::string out = head;
  for (size_t i = 0; i < bytes.length(); ++i) {
    const char c = bytes.data()[i];
    out += c;
    // The head is repeated only if bytes follow the newline: "a\nb\n" becomes two headed lines,
    // with no bare head after them.
    if (c == '\n' && i + 1 < bytes.length()) out += head;
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

bool IsJournalStream(int fd) {
  const char* stream = getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe): read at start
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  // Child processes inherit the variable even when their standard error is redirected, so its
  // presence proves nothing until device and inode both match.
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void WriteText(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteJournalRawLine(wxLogLevel level, const char* text) {
  char line[1024];
  const int length = snprintf(line, sizeof line, "<%d>%s\n", wxLogSyslog::Priority(level), text);
  if (length > 0) {
    // snprintf returns the length the full line would have had, so a result of 1500 is capped here
    // to the 1023 characters the buffer holds.
    WriteText(
        STDERR_FILENO, line,
        static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1);
  }
}

void StderrLineLog::DoLogRecord(wxLogLevel level, const wxString& msg,
                                const wxLogRecordInfo& info) {
  const std::string line = FormatLogLine(level, msg, info, journal_, dated_);
  WriteText(fd_, line.data(), line.size());
}
