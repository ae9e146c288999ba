// Fuzzes the control socket's request parser with any bytes a client could
// send, checking what the socket's reading relies on: the parser looks at no
// more than kMaxRequestBytes, never calls a line incomplete, and once the
// bytes received so far make an answer, more bytes never change it (the
// socket parses after every read).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "app/control_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const ControlRequest whole = ParseControlRequest(bytes, size);
  const size_t looked = size < kMaxRequestBytes ? size : kMaxRequestBytes;
  const bool line = memchr(bytes, '\n', looked) != nullptr;
  if (line == (whole == ControlRequest::kIncomplete || whole == ControlRequest::kTooLong)) abort();
  if (!line && (whole == ControlRequest::kTooLong) != (looked == kMaxRequestBytes)) abort();
  if (ParseControlRequest(bytes, looked) != whole) abort();
  // A known request is exactly its line, with an optional carriage return.
  if (whole == ControlRequest::kStatusText || whole == ControlRequest::kStatusJson ||
      whole == ControlRequest::kMetrics) {
    const char* known = ControlRequestLine(whole);
    const size_t length = strlen(known);
    if (memcmp(bytes, known, length) != 0) abort();
    if (bytes[length] != '\n' && (bytes[length] != '\r' || bytes[length + 1] != '\n')) abort();
  }
  ControlRequest settled = ControlRequest::kIncomplete;
  for (size_t prefix = 0; prefix <= size; ++prefix) {
    const ControlRequest now = ParseControlRequest(bytes, prefix);
    if (settled != ControlRequest::kIncomplete && now != settled) abort();
    settled = now;
  }
  return 0;
}
