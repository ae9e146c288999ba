// Log lines on a descriptor (standard error) with their level: the log of
// the foreground mode, and the copy of the daemon's start-up lines that its
// foreground process shows.
//
//   plain    "HH:MM:SS: Level: text", Level the name of the line's syslog
//            priority: Critical, Error, Warning, Notice, Info or Debug;
//            dated, "YYYY-MM-DD HH:MM:SS: Level: text" (the foreground
//            mode, whose stream stamps nothing itself)
//   journal  "<N>text", N the syslog priority (as wxLogSyslog maps it), which
//            the journal takes as the line's level; it stamps lines itself
//
// A text of several lines is written as that many lines, each with the head.
#ifndef KORVID_APP_STDERR_LOG_H_
#define KORVID_APP_STDERR_LOG_H_

#include <stddef.h>

#include <string>

#include <wx/log.h>

// The bytes written for one record, the final newline included.
std::string FormatLogLine(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info,
                          bool journal, bool dated = false);

// True when JOURNAL_STREAM ("DEVICE:INODE") names the file open on fd, as the
// service manager sets it when it connects standard error to the journal.
bool IsJournalStream(int fd);

// Writes every record to fd, each with one write(). Holds no mutable state,
// so any thread may log through it.
class StderrLineLog : public wxLog {
 public:
  StderrLineLog(int fd, bool journal, bool dated = false)
      : fd_(fd), journal_(journal), dated_(dated) {}

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  const int fd_;
  const bool journal_;
  const bool dated_;
};

// Writes all of text to fd, trying again after EINTR and short writes.
// Async-signal-safe.
void WriteText(int fd, const char* text, size_t length);

// One line "<N>text" to standard error, allocating nothing: the raw writer
// of the core's threads when standard error is the journal
// (events/any_thread_log.h).
void WriteJournalRawLine(wxLogLevel level, const char* text);

#endif  // KORVID_APP_STDERR_LOG_H_
