// The status answer for a person: `qorbserver --status`.
#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include "app/status_report.h"

namespace {

// Appends the formatted text whole: a plugins folder or a file name shown
// with its bytes escaped can make a line of kilobytes.
template <typename... Args>
void Add(std::string* out, const char* format, Args... args) {
  const int length = snprintf(nullptr, 0, format, args...);
  if (length <= 0) return;
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(length) + 1);
  snprintf(&(*out)[at], static_cast<size_t>(length) + 1, format, args...);
  out->resize(at + static_cast<size_t>(length));
}

std::string Duration(int64_t seconds) {
  char text[64];
  if (seconds < 120) {
    snprintf(text, sizeof text, "%" PRId64 " s", seconds);
  } else if (seconds < 7200) {
    snprintf(text, sizeof text, "%" PRId64 " min", seconds / 60);
  } else if (seconds < 172800) {
    snprintf(text, sizeof text, "%" PRId64 " h", seconds / 3600);
  } else {
    snprintf(text, sizeof text, "%" PRId64 " days", seconds / 86400);
  }
  return text;
}

std::string Mib(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string Memory(const StatusSnapshot& s) {
  if (s.watching < 0) return "setting not read yet";
  if (s.watching == 0) return "not watched (core.xml)";
  std::string text = "watched; ";
  if (s.throttled || s.throttledSince != 0) {
    text += "THROTTLING video since " + IsoTime(s.throttledSince) + " (" +
            Duration(s.nowSeconds - s.throttledSince) + ")";
  } else {
    text += "not throttling";
  }
  text += "; heap " + (s.heapKnown ? Mib(s.heapBytes) : std::string("not read")) + " of a " +
          Mib(s.heapLimit) + " limit";
  return text;
}

std::string Dispatcher(const StatusSnapshot& s) {
  if (!s.inCall) return "idle";
  std::string text;
  Add(&text, "%sin %s of plugin %s for %" PRId64 " ms%s", s.stalled ? "STALLED: " : "",
      s.call.c_str(), s.plugin.c_str(), s.callMillis,
      s.stalled ? " (longer than the watchdog interval)" : "");
  return text;
}

}  // namespace

std::string FormatStatusText(const StatusSnapshot& s) {
  const ServiceIdentity& id = s.identity;
  std::string out;
  Add(&out, "qorbserver %s, PID %ld, user %s, %s mode\n", id.version.c_str(), id.pid,
      id.user.c_str(), id.mode.c_str());
  Add(&out, "started:         %s (%s ago)\n", IsoTime(id.startedSeconds).c_str(),
      Duration(s.nowSeconds - id.startedSeconds).c_str());
  Add(&out, "plugins folder:  %s\n", id.pluginsFolder.c_str());
  Add(&out, "settings file:   %s\n", id.settingsFile.c_str());
  Add(&out, "memory:          %s\n", Memory(s).c_str());
  Add(&out, "queue:           %zu events, %zu bytes (bound %zu events, %zu bytes; %llu refused)\n",
      s.queueEvents, s.queueBytes, s.queueBoundEvents, s.queueBoundBytes,
      static_cast<unsigned long long>(s.queueRefusals));
  Add(&out, "dispatcher:      %s\n", Dispatcher(s).c_str());
  Add(&out, "call threads:    %u in flight of at most %u, %u per plugin (%u threads)\n",
      s.callsInFlight, s.callCap, s.callShare, s.callThreads);
  if (s.blockedHandles.empty()) {
    out += "blocked handles: none\n";
  } else {
    Add(&out, "blocked handles: %zu:", s.blockedHandles.size());
    size_t shown = 0;
    for (uint32_t handle : s.blockedHandles) {
      if (++shown > 16) {
        out += " ...";
        break;
      }
      Add(&out, " %u", handle);
    }
    out += "\n";
  }
  Add(&out, "plugins:         %zu loaded\n", s.plugins.size());
  for (const PluginStatus& p : s.plugins) {
    Add(&out, "  %s  ID 0x%08X, %s code %d, Load %" PRId64 " ms, Open %" PRId64 " ms\n",
        p.file.c_str(), p.id, p.opened ? "opened," : "no Open,", p.openCode, p.loadMillis,
        p.openMillis);
    Add(&out,
        "    posts %" PRIu64 " queued, %" PRIu64 " broadcast, %" PRIu64 " refused; Write %" PRIu64
        " deliveries, %.1f s (longest %.1f s); Read %" PRIu64 " made, %" PRIu64
        " skipped; keeps %" PRIu64 "; %d calls in flight (%u broadcast)\n",
        p.queuedPosts, p.broadcastPosts, p.refusedPosts, p.writes,
        static_cast<double>(p.writeMillis) / 1000.0,
        static_cast<double>(p.longestWriteMillis) / 1000.0, p.readsMade, p.readsSkipped, p.kept,
        p.callsInFlight, p.broadcastCalls);
  }
  return out;
}

std::string IsoTime(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm utc;
  char text[32] = "";
  if (gmtime_r(&value, &utc) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}
