#include "video/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace video {

std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[1024];
  const int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return "";
  if (static_cast<size_t>(length) < sizeof line)
    return std::string(line, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  va_start(args, format);
  vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string ErrnoText(int error) {
  char buffer[128];
  // The GNU strerror_r: returns the text, in buffer or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace video
