/*
 * Logging for Korvid plugins: one line with a priority and the plugin's own
 * name, written wherever the core that loaded the plugin writes its own log.
 *
 *   KorvidLog(LOG_WARNING, "recorder", "disk %s is full", path);
 *
 * The core tells its plugins where that is through two environment
 * variables, set before it loads the first plugin and never changed after:
 *
 *   KORVID_LOG        "syslog"        daemon mode: the system log, under the
 *                                     core's identity ("qorbserver", with
 *                                     the process id, facility daemon)
 *                     "journal"       foreground mode with standard error
 *                                     connected to the journal: "<N>" heads
 *                                     each line with its priority
 *                     "stderr"        console mode: "HH:MM:SS: Level: "
 *                     "stderr-dated"  foreground mode on a plain stream:
 *                                     "YYYY-MM-DD HH:MM:SS: Level: "
 *   KORVID_LOG_LEVEL  the highest priority written, 0 (LOG_EMERG) to 7
 *                     (LOG_DEBUG); lines of a larger number are dropped
 *
 * Outside a core (the test host, qorb-inspect, a unit test) neither is set:
 * lines go to standard error as in console mode, and debug lines are
 * dropped. Every line reads "NAME: text" after its head.
 *
 * Priorities are those of <syslog.h>: LOG_ERR, LOG_WARNING, LOG_NOTICE,
 * LOG_INFO, LOG_DEBUG. Any thread may log, at any time, also from inside an
 * entry point: a line is formatted on the caller's stack (at most
 * KORVID_LOG_LINE_MAX bytes of text; a longer one is cut and ends in "...")
 * and written with one call, so lines of several threads never mix. Logging
 * allocates nothing, takes no lock of the core's and never calls the core.
 * It is not async-signal-safe (it formats with vsnprintf).
 *
 * Static inline, like the helpers of plugin_interface.h: nothing is exported
 * and no record changes. Plain C (C99 to C17) or C++11 to C++20.
 */
#ifndef KORVID_CORE_PLUGIN_LOG_H_
#define KORVID_CORE_PLUGIN_LOG_H_

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVID_LOG_ENV "KORVID_LOG"
#define KORVID_LOG_LEVEL_ENV "KORVID_LOG_LEVEL"
/* The most bytes of text one line carries, after its head and name. */
#define KORVID_LOG_LINE_MAX 1024

#if !defined(__cplusplus) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE)
/* A strict ISO C build (-std=c99) leaves the POSIX half of <time.h> out;
 * the C library has it either way. */
struct tm* localtime_r(const time_t* timer, struct tm* result);
#endif

#ifdef __cplusplus
#define KORVID_LOG_NULL nullptr
#define KORVID_LOG_SIZE(value) static_cast<size_t>(value)
#else
#define KORVID_LOG_NULL NULL
#define KORVID_LOG_SIZE(value) ((size_t)(value))
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KORVID_PRINTF_FORMAT(formatIndex, firstIndex) \
  __attribute__((__format__(__printf__, formatIndex, firstIndex)))
#else
#define KORVID_PRINTF_FORMAT(formatIndex, firstIndex)
#endif

/* Where the core writes its log, as KORVID_LOG names it. */
enum KorvidLogTarget {
  KORVID_LOG_TO_STDERR = 0,
  KORVID_LOG_TO_STDERR_DATED = 1,
  KORVID_LOG_TO_JOURNAL = 2,
  KORVID_LOG_TO_SYSLOG = 3
};

static inline enum KorvidLogTarget KorvidLogTargetOf(const char* value) {
  if (value == KORVID_LOG_NULL) return KORVID_LOG_TO_STDERR;
  if (strcmp(value, "syslog") == 0) return KORVID_LOG_TO_SYSLOG;
  if (strcmp(value, "journal") == 0) return KORVID_LOG_TO_JOURNAL;
  if (strcmp(value, "stderr-dated") == 0) return KORVID_LOG_TO_STDERR_DATED;
  return KORVID_LOG_TO_STDERR;
}

/* The highest priority written: KORVID_LOG_LEVEL, or LOG_INFO without it. */
static inline int KorvidLogLevel(void) {
  const char* value = getenv(KORVID_LOG_LEVEL_ENV);
  if (value == KORVID_LOG_NULL || value[0] < '0' || value[0] > '7' || value[1] != '\0')
    return LOG_INFO;
  return value[0] - '0';
}

/* Non-zero when a line of this priority would be written. */
static inline int KorvidLogEnabled(int priority) {
  return (priority & LOG_PRIMASK) <= KorvidLogLevel();
}

static inline const char* KorvidLogLevelName(int priority) {
  switch (priority & LOG_PRIMASK) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
      return "Critical";
    case LOG_ERR:
      return "Error";
    case LOG_WARNING:
      return "Warning";
    case LOG_NOTICE:
      return "Notice";
    case LOG_DEBUG:
      return "Debug";
    default:
      return "Info";
  }
}

/* Appends `text` to line[*used], within size - 1 bytes; returns non-zero
 * when it all fitted. */
static inline int KorvidLogAppend(char* line, size_t size, size_t* used, const char* text) {
  size_t length = strlen(text);
  size_t room = size - 1 - *used;
  int fitted = length <= room;
  if (!fitted) length = room;
  memcpy(line + *used, text, length);
  *used += length;
  line[*used] = '\0';
  return fitted;
}

/* KorvidLog with a va_list. */
static inline void KorvidLogV(int priority, const char* name, const char* format, va_list args)
    KORVID_PRINTF_FORMAT(3, 0);
static inline void KorvidLogV(int priority, const char* name, const char* format, va_list args) {
  enum KorvidLogTarget target;
  char text[KORVID_LOG_LINE_MAX + 4];
  char head[64];
  char line[KORVID_LOG_LINE_MAX * 2 + 256];
  size_t used = 0;
  const char* cursor;
  int length;

  priority &= LOG_PRIMASK;
  if (priority > KorvidLogLevel()) return;
  if (name == KORVID_LOG_NULL || name[0] == '\0') name = "plugin";
  if (format == KORVID_LOG_NULL) format = "";
  length = vsnprintf(text, KORVID_LOG_LINE_MAX + 1, format, args);
  if (length < 0) {
    text[0] = '\0';
  } else if (length > KORVID_LOG_LINE_MAX) {
    memcpy(text + KORVID_LOG_LINE_MAX - 3, "...", 4);
  }

  target = KorvidLogTargetOf(getenv(KORVID_LOG_ENV));
  if (target == KORVID_LOG_TO_SYSLOG) {
    syslog(priority, "%s: %s", name, text);
    return;
  }
  if (target == KORVID_LOG_TO_JOURNAL) {
    snprintf(head, sizeof head, "<%d>", priority);
  } else {
    time_t now = time(KORVID_LOG_NULL);
    struct tm local;
    char stamp[32] = "";
    if (localtime_r(&now, &local) != KORVID_LOG_NULL) {
      strftime(stamp, sizeof stamp,
               target == KORVID_LOG_TO_STDERR_DATED ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &local);
    }
    snprintf(head, sizeof head, "%s: %s: ", stamp, KorvidLogLevelName(priority));
  }
  /* Each line of a text of several lines gets the head and the name. */
  cursor = text;
  for (;;) {
    size_t pieceLength = strcspn(cursor, "\n");
    char piece[KORVID_LOG_LINE_MAX + 4];
    memcpy(piece, cursor, pieceLength);
    piece[pieceLength] = '\0';
    if (!KorvidLogAppend(line, sizeof line, &used, head) ||
        !KorvidLogAppend(line, sizeof line, &used, name) ||
        !KorvidLogAppend(line, sizeof line, &used, ": ") ||
        !KorvidLogAppend(line, sizeof line, &used, piece) ||
        !KorvidLogAppend(line, sizeof line, &used, "\n")) {
      break;
    }
    if (cursor[pieceLength] == '\0' || cursor[pieceLength + 1] == '\0') break;
    cursor += pieceLength + 1;
  }
  if (used == 0) return;
  if (line[used - 1] != '\n') line[used - 1] = '\n';
  {
    const char* out = line;
    while (used > 0) {
      ssize_t written = write(STDERR_FILENO, out, used);
      if (written <= 0) break;
      out += written;
      used -= KORVID_LOG_SIZE(written);
    }
  }
}

/* Writes one line of `priority` (LOG_ERR ... LOG_DEBUG) from the plugin
 * `name`, formatted as printf formats it, where the core logs. */
static inline void KorvidLog(int priority, const char* name, const char* format, ...)
    KORVID_PRINTF_FORMAT(3, 4);
static inline void KorvidLog(int priority, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KorvidLogV(priority, name, format, args);
  va_end(args);
}

#undef KORVID_LOG_NULL
#undef KORVID_LOG_SIZE
#undef KORVID_PRINTF_FORMAT

#ifdef __cplusplus
}
#endif

#endif /* KORVID_CORE_PLUGIN_LOG_H_ */
