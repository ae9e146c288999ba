#include "video/ffmpeg_log.h"

#include <stdarg.h>
#include <string.h>
#include <syslog.h>

extern "C" {
#include <libavutil/log.h>
}

#include "plugin_log.h"

namespace video {
namespace {

void Forward(void* object, int level, const char* format, va_list args) {
  if (level > av_log_get_level() || !KorvidLogEnabled(LOG_DEBUG)) return;
  char line[1024];
  int prefix = 1;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(object, level, format, copy, line, sizeof line, &prefix);
  va_end(copy);
  size_t length = strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
  if (length > 0) KorvidLog(LOG_DEBUG, "ffmpeg", "%s", line);
}

}  // namespace

void InstallFfmpegLog() {
  av_log_set_level(AV_LOG_WARNING);
  av_log_set_callback(&Forward);
}

void RemoveFfmpegLog() { av_log_set_callback(&av_log_default_callback); }

}  // namespace video
