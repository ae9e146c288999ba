#include "pt/fatal.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace pt {

namespace {

std::atomic<fatalhandler> g_handler{&standardfatalhandler};

// Appends text to buf at *pos without passing end - 1, so the caller always
// keeps room for the closing newline.
void append(char* buf, size_t* pos, size_t end, const char* text) {
  while (*text != '\0' && *pos + 1 < end) buf[(*pos)++] = *text++;
}

}  // namespace

void standardfatalhandler(int code, const char* message) {
  // Formatted by hand into a stack buffer: the fatal path may be taken
  // because memory ran out, so it must neither allocate nor call into stdio.
  char buf[512];
  size_t pos = 0;
  append(buf, &pos, sizeof buf, "\nInternal [");

  // "%04x": lower-case hex, at least four digits, wider codes in full.
  const unsigned value = static_cast<unsigned>(code);
  int digits = 4;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) buf[pos++] = "0123456789abcdef"[(value >> (4 * i)) & 0xF];

  append(buf, &pos, sizeof buf, "]: ");
  append(buf, &pos, sizeof buf, message != nullptr ? message : "");
  buf[pos++] = '\n';

  // A failing write changes nothing: the process exits with the code anyway.
  size_t done = 0;
  while (done < pos) {
    const ssize_t n = write(STDERR_FILENO, buf + done, pos - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

fatalhandler getfatalhandler() { return g_handler.load(); }

void setfatalhandler(fatalhandler handler) { g_handler.store(handler); }

void fatalerror(int code, const char* message) {
  const fatalhandler handler = g_handler.load();
  if (handler != nullptr) handler(code, message);
  // _exit rather than exit: the primitive that failed may be held by other
  // threads, and static destructors or atexit handlers run now could block on
  // it or read state that is no longer consistent.
  _exit(code);
}

}  // namespace pt
