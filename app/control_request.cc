/*
 * Matches a client's bytes against one table of exact request lines, which also serves the reverse
 * lookup, so both directions agree.
 */
#include "app/control_request.h"

#include <string.h>

namespace {

struct Known {
  const char* line;
  ControlRequest request;
};

constexpr Known kKnown[] = {
    {"status", ControlRequest::kStatusText},
    {"status json", ControlRequest::kStatusJson},
    {"metrics", ControlRequest::kMetrics},
};

}  // namespace

ControlRequest ParseControlRequest(const char* bytes, size_t length) {
  // A line feed at index 255 still ends a request; one at index 256 is not seen, giving kTooLong.
  const size_t looked = length < kMaxRequestBytes ? length : kMaxRequestBytes;
  const void* found = memchr(bytes, '\n', looked);
  if (found == nullptr) {
    return looked == kMaxRequestBytes ? ControlRequest::kTooLong : ControlRequest::kIncomplete;
  }
  size_t line = static_cast<size_t>(static_cast<const char*>(found) - bytes);
  // Drops one carriage return at most: "status\r\n" has its line feed at 7, so 6 bytes are
  // compared.
  if (line > 0 && bytes[line - 1] == '\r') --line;
  for (const Known& known : kKnown) {
    // strlen of a literal; memcmp, so that a NUL in the line never matches.
    if (line == strlen(known.line) && memcmp(bytes, known.line, line) == 0) return known.request;
  }
  return ControlRequest::kUnknown;
}

const char* ControlRequestLine(ControlRequest request) {
  for (const Known& known : kKnown) {
    if (known.request == request) return known.line;
  }
  // Reached for kIncomplete, kUnknown and kTooLong, which have no row.
  return "";
}
