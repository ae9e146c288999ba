#include "events/any_thread_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <type_traits>

#include <wx/time.h>

#include "pt/clock.h"

namespace {

std::atomic<wxLog*> published{nullptr};

const char* LevelName(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error:
      return "Error";
    case wxLOG_Warning:
      return "Warning";
    default:
      return "Info";
  }
}

// The default raw writer: one write() of "HH:MM:SS: Level: text" to
// standard error.
void WriteRawToStderr(wxLogLevel level, const char* text) {
  char clock[16] = "";
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(clock, sizeof clock, "%H:%M:%S", &local);
  char line[kRawLineBytes + 64];
  const int length = snprintf(line, sizeof line, "%s: %s: %s\n", clock, LevelName(level), text);
  if (length <= 0) return;
  size_t left =
      static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
  const char* at = line;
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

std::atomic<RawLogWriter> rawWriter{&WriteRawToStderr};

// The characters as UTF-8 into out (NUL-terminated, cut at a whole
// character): bytes as they are, wide characters encoded.
template <typename Char>
void EncodeUtf8(const Char* chars, size_t count, char* out, size_t room) {
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    char bytes[4];
    size_t n;
    if constexpr (sizeof(Char) == 1) {
      bytes[0] = static_cast<char>(chars[i]);
      n = 1;
    } else {
      uint32_t c = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(chars[i]));
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
      if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        n = 1;
      } else if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
      } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
      } else {
        bytes[0] = static_cast<char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
      }
    }
    if (used + n >= room) break;
    memcpy(out + used, bytes, n);
    used += n;
  }
  out[used] = '\0';
}

// The text as UTF-8, read from the string's own storage: no allocation.
void EncodeUtf8(const wxString& text, char* out, size_t room) {
  EncodeUtf8(text.wx_str(), text.length(), out, room);
}

}  // namespace

void SetAnyThreadLogTarget(wxLog* target) { published.store(target); }

wxLog* AnyThreadLogTarget() { return published.load(); }

void SetAnyThreadRawLog(RawLogWriter writer) {
  rawWriter.store(writer != nullptr ? writer : &WriteRawToStderr);
}

namespace {

// The level the process entry set (--log-level) before any thread ran.
bool LevelShown(wxLogLevel level) { return level <= wxLog::GetLogLevel(); }

}  // namespace

void LogRawFromAnyThread(wxLogLevel level, const char* text) noexcept {
  // A line that goes out raw for want of memory is filtered like the line
  // it stands for.
  if (!LevelShown(level)) return;
  rawWriter.load()(level, text);
}

void LogFromAnyThread(wxLogLevel level, const wxString& text) noexcept {
  wxLog* const target = published.load();
  if (target == nullptr) return;
  if (!LevelShown(level)) return;
  try {
    // wxBase stamps a record only on its own (main-thread) path; a record
    // handed to the target directly carries the time it is given, so the
    // default target would print 00:00:00 without this.
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = static_cast<time_t>(info.timestampMS / 1000);
#endif
    target->LogRecord(level, text, info);
  } catch (const std::bad_alloc&) {
    char bytes[kRawLineBytes];
    EncodeUtf8(text, bytes, sizeof bytes);
    LogRawFromAnyThread(level, bytes);
  }
}

bool RateLimitedLog::Log(wxLogLevel level, const wxString& text) noexcept {
  uint64_t skipped;
  if (!TakeTurn(&skipped)) return false;
  Write(level, text, skipped);
  return true;
}

bool RateLimitedLog::TakeTurn(uint64_t* skipped) noexcept {
  const int64_t now = pt::MonotonicMillis();
  int64_t next = nextMillis_.load();
  if (now < next || !nextMillis_.compare_exchange_strong(next, now + intervalMillis_)) {
    suppressed_.fetch_add(1);
    return false;
  }
  *skipped = suppressed_.exchange(0);
  return true;
}

void RateLimitedLog::Write(wxLogLevel level, const wxString& text, uint64_t skipped) noexcept {
  if (skipped == 0) {
    LogFromAnyThread(level, text);
    return;
  }
  try {
    LogFromAnyThread(level, wxString::Format(wxT("%s (%llu more since the last such line)"), text,
                                             static_cast<unsigned long long>(skipped)));
  } catch (const std::bad_alloc&) {
    char bytes[kRawLineBytes];
    EncodeUtf8(text, bytes, sizeof bytes);
    WriteRaw(level, bytes, skipped);
  }
}

void RateLimitedLog::WriteRaw(wxLogLevel level, const char* text, uint64_t skipped) noexcept {
  if (skipped == 0) {
    LogRawFromAnyThread(level, text);
    return;
  }
  char line[kRawLineBytes + 64];
  snprintf(line, sizeof line, "%s (%llu more since the last such line)", text,
           static_cast<unsigned long long>(skipped));
  LogRawFromAnyThread(level, line);
}
