/*
 * Wraps C library formatting, error lookup and number parsing so that callers get an owned string
 * or a checked value.
 */
#include "video/text.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace video {

std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[1024];
  const int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return "";
  // A length of 1023 still fits with its NUL; 1024 takes the second pass.
  if (static_cast<size_t>(length) < sizeof line)
    return std::string(line, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  // The first vsnprintf used up args, so they must be started again.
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

bool ParseCount(const char* text, long max, long* out) {
  // strtol would skip leading spaces and accept a sign; this also refuses empty text.
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  // errno catches overflow, *end catches trailing characters as in "12a".
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

}  // namespace video
