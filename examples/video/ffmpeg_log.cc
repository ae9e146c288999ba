/*
 * Formats each FFmpeg message into one line, strips its trailing line breaks and passes it to
 * KorvidLog while the current window has room. Formatting runs before the mutex is taken; the
 * window's counters are read and changed only under it. Installing also lowers FFmpeg's own level
 * to errors.
 */
#include "video/ffmpeg_log.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "plugin_log.h"
#include "video/clock.h"

namespace video {
namespace {

std::mutex lock;
// Guarded by lock.
int64_t windowStart = 0;
int linesInWindow = 0;
int leftOut = 0;

void Forward(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int prefix = 1;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(object, level, format, copy, line, sizeof line, &prefix);
  va_end(copy);
  size_t length = strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
    line[--length] = '\0';
  if (length == 0) return;

  std::lock_guard<std::mutex> guard(lock);
  const int64_t now = MonotonicNanos();
  // A message opens the window, not a timer: of 25 messages within 60 seconds, 20 are written and
  // 5 counted, and the first one after that reports the 5.
  if (now - windowStart >= 60 * kNanosPerSecond) {
    if (leftOut > 0) KorvidLog(LOG_WARNING, "ffmpeg", "%d more messages were left out", leftOut);
    windowStart = now;
    linesInWindow = 0;
    leftOut = 0;
  }
  if (linesInWindow >= kLinesPerMinute) {
    ++leftOut;
    return;
  }
  ++linesInWindow;
  KorvidLog(LOG_WARNING, "ffmpeg", "%s", line);
}

}  // namespace

void InstallFfmpegLog() {
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(&Forward);
}

void RemoveFfmpegLog() { av_log_set_callback(&av_log_default_callback); }

}  // namespace video
