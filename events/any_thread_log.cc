#include "events/any_thread_log.h"

#include <time.h>

#include <wx/time.h>

#include "pt/clock.h"

namespace {

std::atomic<wxLog*> published{nullptr};

}  // namespace

void SetAnyThreadLogTarget(wxLog* target) { published.store(target); }

wxLog* AnyThreadLogTarget() { return published.load(); }

void LogFromAnyThread(wxLogLevel level, const wxString& text) {
  wxLog* const target = published.load();
  if (target == nullptr) return;
  // The level the process entry set (--log-level) before any thread ran.
  if (level > wxLog::GetLogLevel()) return;
  // wxBase stamps a record only on its own (main-thread) path; a record
  // handed to the target directly carries the time it is given, so the
  // default target would print 00:00:00 without this.
  wxLogRecordInfo info(__FILE__, __LINE__, __func__, wxLOG_COMPONENT);
  info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
  info.timestamp = static_cast<time_t>(info.timestampMS / 1000);
#endif
  target->LogRecord(level, text, info);
}

bool RateLimitedLog::Log(wxLogLevel level, const wxString& text) {
  uint64_t skipped;
  if (!TakeTurn(&skipped)) return false;
  Write(level, text, skipped);
  return true;
}

bool RateLimitedLog::TakeTurn(uint64_t* skipped) {
  const int64_t now = pt::MonotonicMillis();
  int64_t next = nextMillis_.load();
  if (now < next || !nextMillis_.compare_exchange_strong(next, now + intervalMillis_)) {
    suppressed_.fetch_add(1);
    return false;
  }
  *skipped = suppressed_.exchange(0);
  return true;
}

void RateLimitedLog::Write(wxLogLevel level, const wxString& text, uint64_t skipped) {
  if (skipped == 0) {
    LogFromAnyThread(level, text);
  } else {
    LogFromAnyThread(level, wxString::Format(wxT("%s (%llu more since the last such line)"), text,
                                             static_cast<unsigned long long>(skipped)));
  }
}
