// The requests of the control socket (app/control_socket.h) and their
// parser, which takes whatever bytes a client sent.
//
// A request is one line of at most kMaxRequestBytes bytes, the line feed
// included (a carriage return before it is allowed): "status", "status
// json" or "metrics". Bytes after the line are never looked at: one request
// per connection. Every answer starts with one line, "ok healthy", "ok
// stalled" (the dispatcher has been in one call longer than the watchdog
// interval) or "error TEXT", followed for "ok" by the status in the form
// asked for (app/status_report.h); the core then closes the connection.
#ifndef KORVID_APP_CONTROL_REQUEST_H_
#define KORVID_APP_CONTROL_REQUEST_H_

#include <stddef.h>

enum class ControlRequest {
  kIncomplete,  // no line feed yet, and room for more
  kStatusText,
  kStatusJson,
  kMetrics,
  kUnknown,  // a line, but no request the core knows
  kTooLong,  // kMaxRequestBytes without a line feed
};

constexpr size_t kMaxRequestBytes = 256;

// The request that the first `length` bytes a client sent make. Any bytes.
ControlRequest ParseControlRequest(const char* bytes, size_t length);

// The request line a client sends for a request.
const char* ControlRequestLine(ControlRequest request);

#endif  // KORVID_APP_CONTROL_REQUEST_H_
