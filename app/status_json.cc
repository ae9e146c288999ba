// The status answer as one JSON document: `qorbserver --status --json`.
#include <inttypes.h>
#include <stdio.h>

#include <string>

#include "app/status_report.h"

namespace {

// A JSON string: the names are valid UTF-8 (the loader shows other bytes
// as \xNN), so only quotes, backslashes and control characters need escapes.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(uint64_t value) { return std::to_string(value); }
std::string Number(int64_t value) { return std::to_string(value); }
std::string Seconds(uint64_t millis) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", static_cast<double>(millis) / 1000.0);
  return text;
}
const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string FormatStatusJson(const StatusSnapshot& s) {
  const ServiceIdentity& id = s.identity;
  std::string out = "{";
  out += "\"version\":" + Quoted(id.version);
  out += ",\"pid\":" + Number(static_cast<int64_t>(id.pid));
  out += ",\"user\":" + Quoted(id.user);
  out += ",\"mode\":" + Quoted(id.mode);
  out += ",\"started\":" + Quoted(IsoTime(id.startedSeconds));
  out += ",\"pluginsFolder\":" + Quoted(id.pluginsFolder);
  out += ",\"settingsFile\":" + Quoted(id.settingsFile);
  out += ",\"throttling\":{\"watched\":";
  out += s.watching < 0 ? "null" : Bool(s.watching != 0);
  out += ",\"active\":";
  out += Bool(s.throttled);
  out += ",\"since\":" + (s.throttledSince != 0 ? Quoted(IsoTime(s.throttledSince)) : "null");
  out += ",\"heapBytes\":" + (s.heapKnown ? Number(s.heapBytes) : std::string("null"));
  out += ",\"limitBytes\":" + Number(static_cast<uint64_t>(s.heapLimit)) + "}";
  out += ",\"queue\":{\"events\":" + Number(static_cast<uint64_t>(s.queueEvents)) +
         ",\"bytes\":" + Number(static_cast<uint64_t>(s.queueBytes)) +
         ",\"bound\":{\"events\":" + Number(static_cast<uint64_t>(s.queueBoundEvents)) +
         ",\"bytes\":" + Number(static_cast<uint64_t>(s.queueBoundBytes)) +
         "},\"refused\":" + Number(s.queueRefusals) + "}";
  out += ",\"dispatcher\":{\"state\":";
  out += Quoted(!s.inCall ? "idle" : s.stalled ? "stalled" : "calling");
  out += ",\"plugin\":" + (s.inCall ? Quoted(s.plugin) : std::string("null"));
  out += ",\"call\":" + (s.inCall ? Quoted(s.call) : std::string("null"));
  out += ",\"ms\":" + Number(s.inCall ? s.callMillis : int64_t{0}) + "}";
  out += ",\"callThreads\":{\"inFlight\":" + Number(static_cast<uint64_t>(s.callsInFlight)) +
         ",\"cap\":" + Number(static_cast<uint64_t>(s.callCap)) +
         ",\"share\":" + Number(static_cast<uint64_t>(s.callShare)) +
         ",\"threads\":" + Number(static_cast<uint64_t>(s.callThreads)) + "}";
  out += ",\"blockedHandles\":[";
  for (size_t i = 0; i < s.blockedHandles.size(); ++i) {
    if (i != 0) out += ",";
    out += Number(static_cast<uint64_t>(s.blockedHandles[i]));
  }
  out += "],\"plugins\":[";
  for (size_t i = 0; i < s.plugins.size(); ++i) {
    const PluginStatus& p = s.plugins[i];
    if (i != 0) out += ",";
    out += "{\"file\":" + Quoted(p.file);
    out += ",\"id\":" + Number(static_cast<uint64_t>(p.id));
    out += ",\"opened\":";
    out += Bool(p.opened);
    out += ",\"openCode\":" + Number(static_cast<int64_t>(p.openCode));
    out += ",\"loadMs\":" + Number(p.loadMillis);
    out += ",\"openMs\":" + Number(p.openMillis);
    out += ",\"posts\":" + Number(p.queuedPosts + p.broadcastPosts);
    out += ",\"queued\":" + Number(p.queuedPosts);
    out += ",\"broadcast\":" + Number(p.broadcastPosts);
    out += ",\"refused\":" + Number(p.refusedPosts);
    out += ",\"writes\":" + Number(p.writes);
    out += ",\"writeSeconds\":" + Seconds(p.writeMillis);
    out += ",\"longestWriteSeconds\":" + Seconds(p.longestWriteMillis);
    out += ",\"reads\":" + Number(p.readsMade);
    out += ",\"skipped\":" + Number(p.readsSkipped);
    out += ",\"kept\":" + Number(p.kept);
    out += ",\"callsInFlight\":" + Number(static_cast<int64_t>(p.callsInFlight));
    out += ",\"broadcastCalls\":" + Number(static_cast<uint64_t>(p.broadcastCalls)) + "}";
  }
  out += "]}\n";
  return out;
}
