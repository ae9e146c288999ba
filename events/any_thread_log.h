// Log lines written by threads other than the main one.
//
// wxBase only buffers a log call made off the main thread until the main
// thread flushes, and the main thread of the service is usually the one that
// waits: on standard input, on the signal pipe, or inside the stop. A thread
// of the core that has something to say on its own (a call thread that could
// not be started, the dispatcher behind a slow plugin, the stop's watchdog)
// hands its line straight to a log target instead.
//
// The target is the one last published with SetAnyThreadLogTarget.
// Core::Start publishes the target active at that moment; code that changes
// the active target while the core runs publishes the new one too. A
// published target must stay alive for as long as any thread may log through
// it: replace it only after the core has stopped, or publish the new one
// first and keep the old one alive.
//
// The log targets the service uses (standard error, syslog, test capture) are
// safe to call from several threads at once.
//
// Nothing here throws. Lines are written on posting threads, inside a
// plugin's callback, also when the heap is full, and making a wxString or
// handing it to a target allocates. When that runs out of memory, the line
// goes to the raw writer instead, as plain UTF-8 in a buffer on the stack
// (at most kRawLineBytes of it): the text if it was made, else a fixed text
// that the caller gives. The default raw writer writes "HH:MM:SS: Level:
// text" to standard error, like the console's target; the service's modes
// publish one for their own log (syslog, the journal).
#ifndef KORVID_EVENTS_ANY_THREAD_LOG_H_
#define KORVID_EVENTS_ANY_THREAD_LOG_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include <wx/log.h>
#include <wx/string.h>

// Publishes the target that LogFromAnyThread writes to; null stops logging.
// Any thread; usually the main thread before the core starts.
void SetAnyThreadLogTarget(wxLog* target);
wxLog* AnyThreadLogTarget();

// Writes one line of NUL-terminated UTF-8 without allocating. Any thread,
// any number at once.
using RawLogWriter = void (*)(wxLogLevel level, const char* text);
// Publishes the raw writer; null puts the default back. Any thread.
void SetAnyThreadRawLog(RawLogWriter writer);
// The longest raw line, in bytes; longer texts are cut.
constexpr size_t kRawLineBytes = 512;

// Writes one line at the given level, stamped with the current time, to the
// published target; does nothing when none is published. Any thread. A line
// the target had no memory for goes to the raw writer.
void LogFromAnyThread(wxLogLevel level, const wxString& text) noexcept;
// Writes a fixed text straight to the raw writer (no target, no wxString):
// for a line whose text could not be made. Lines above the log level are
// dropped, as LogFromAnyThread drops them.
void LogRawFromAnyThread(wxLogLevel level, const char* text) noexcept;

// A warning that may fire often (once per refused call, say): at most one
// line per interval. The calls suppressed in between are counted, and the
// next line that goes out says how many there were. Any thread.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(int intervalMillis) : intervalMillis_(intervalMillis) {}
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // True when the line went out.
  bool Log(wxLogLevel level, const wxString& text) noexcept;
  // The same for a text that costs something to make: makeText() is called
  // only when the line goes out. If making it runs out of memory, the fixed
  // text `fallback` goes out raw instead.
  template <typename MakeText>
  bool LogWith(wxLogLevel level, MakeText makeText, const char* fallback) noexcept {
    uint64_t skipped;
    if (!TakeTurn(&skipped)) return false;
    try {
      Write(level, makeText(), skipped);
    } catch (const std::bad_alloc&) {
      WriteRaw(level, fallback, skipped);
    }
    return true;
  }

 private:
  // True when this caller may write the interval's line; *skipped gets the
  // calls suppressed since the last one.
  bool TakeTurn(uint64_t* skipped) noexcept;
  static void Write(wxLogLevel level, const wxString& text, uint64_t skipped) noexcept;
  static void WriteRaw(wxLogLevel level, const char* text, uint64_t skipped) noexcept;

  const int intervalMillis_;
  // The monotonic time before which lines are suppressed; one caller wins the
  // exchange that moves it on, so two threads never both log for one interval.
  std::atomic<int64_t> nextMillis_{0};
  std::atomic<uint64_t> suppressed_{0};
};

#endif  // KORVID_EVENTS_ANY_THREAD_LOG_H_
