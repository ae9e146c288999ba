// The status answer in the Prometheus text exposition format:
// `qorbserver --metrics`, for the node exporter's text-file collector or any
// scraper. Each family: "# HELP", "# TYPE", then its samples, one a line.
#include <inttypes.h>
#include <stdio.h>

#include <string>

#include "app/status_report.h"

namespace {

void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

std::string Value(double value) {
  char text[40];
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}
std::string Value(uint64_t value) { return std::to_string(value); }

// A family of one sample without labels.
void Single(std::string* out, const char* name, const char* type, const char* help,
            const std::string& value) {
  Family(out, name, type, help);
  *out += name;
  *out += ' ';
  *out += value;
  *out += '\n';
}

void Up(std::string* out, const char* value) {
  Single(out, "korvid_up", "gauge", "Whether a core answered on the control socket.", value);
}

// A label value: backslash, double quote and line feed escaped.
std::string Label(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One sample of a per-plugin family for each plugin.
template <typename Get>
void PerPlugin(std::string* out, const StatusSnapshot& s, const char* name, const char* type,
               const char* help, Get get) {
  Family(out, name, type, help);
  for (const PluginStatus& p : s.plugins) {
    *out += name;
    *out += "{plugin=\"" + Label(p.file) + "\"} " + get(p) + "\n";
  }
}

}  // namespace

std::string FormatMetricsDown() {
  std::string out;
  Up(&out, "0");
  return out;
}

std::string FormatMetrics(const StatusSnapshot& s) {
  std::string out;
  Up(&out, "1");
  Family(&out, "korvid_info", "gauge", "The running core's version and mode, as labels.");
  out += "korvid_info{version=\"" + Label(s.identity.version) + "\",mode=\"" +
         Label(s.identity.mode) + "\"} 1\n";
  Single(&out, "korvid_start_time_seconds", "gauge", "When the core started, since the epoch.",
         Value(static_cast<uint64_t>(s.identity.startedSeconds)));
  Single(&out, "korvid_plugins_loaded", "gauge", "Plugins in the core's table.",
         Value(static_cast<uint64_t>(s.plugins.size())));
  Single(&out, "korvid_queue_events", "gauge", "Events queued and not yet delivered.",
         Value(static_cast<uint64_t>(s.queueEvents)));
  Single(&out, "korvid_queue_bytes", "gauge", "Bytes of the queued events and their payloads.",
         Value(static_cast<uint64_t>(s.queueBytes)));
  Single(&out, "korvid_queue_bound_events", "gauge", "The most events the queue holds.",
         Value(static_cast<uint64_t>(s.queueBoundEvents)));
  Single(&out, "korvid_queue_bound_bytes", "gauge", "The most bytes the queue holds.",
         Value(static_cast<uint64_t>(s.queueBoundBytes)));
  Single(&out, "korvid_queue_refused_total", "counter", "Queued posts refused at the bound.",
         Value(s.queueRefusals));
  Single(&out, "korvid_call_threads_in_flight", "gauge", "Calls on call threads now.",
         Value(static_cast<uint64_t>(s.callsInFlight)));
  Single(&out, "korvid_call_threads_cap", "gauge", "The most calls the core makes at once.",
         Value(static_cast<uint64_t>(s.callCap)));
  Single(&out, "korvid_call_threads_share", "gauge",
         "The most broadcast Read calls one plugin may have in flight.",
         Value(static_cast<uint64_t>(s.callShare)));
  Single(&out, "korvid_blocked_handles", "gauge", "Handles blocked by block requests.",
         Value(static_cast<uint64_t>(s.blockedHandles.size())));
  Single(&out, "korvid_memory_watched", "gauge", "Whether memory is watched (core.xml).",
         s.watching > 0 ? "1" : "0");
  Single(&out, "korvid_throttling_active", "gauge", "Whether video events are being refused.",
         s.throttled ? "1" : "0");
  Single(&out, "korvid_heap_bytes", "gauge",
         "The heap's allocated bytes at the latest reading (NaN: none).",
         s.heapKnown ? Value(s.heapBytes) : "NaN");
  Single(&out, "korvid_heap_limit_bytes", "gauge", "The heap reading above which video throttles.",
         Value(static_cast<uint64_t>(s.heapLimit)));
  Single(&out, "korvid_dispatcher_call_seconds", "gauge",
         "How long the dispatcher has been in its current plugin call (0: idle).",
         Value(s.inCall ? static_cast<double>(s.callMillis) / 1000.0 : 0.0));
  Single(&out, "korvid_dispatcher_stalled", "gauge",
         "Whether the dispatcher has been in one call longer than the watchdog interval.",
         s.stalled ? "1" : "0");

  Family(&out, "korvid_plugin_posts_total", "counter",
         "Events a plugin posted: queued (taken by the dispatcher) or immediate broadcasts.");
  for (const PluginStatus& p : s.plugins) {
    const std::string plugin = "korvid_plugin_posts_total{plugin=\"" + Label(p.file) + "\",path=";
    out += plugin + "\"queued\"} " + Value(p.queuedPosts) + "\n";
    out += plugin + "\"broadcast\"} " + Value(p.broadcastPosts) + "\n";
  }
  PerPlugin(&out, s, "korvid_plugin_posts_refused_total", "counter",
            "Posts of a plugin that the core refused.",
            [](const PluginStatus& p) { return Value(p.refusedPosts); });
  PerPlugin(&out, s, "korvid_plugin_writes_total", "counter", "Write deliveries to a plugin.",
            [](const PluginStatus& p) { return Value(p.writes); });
  PerPlugin(
      &out, s, "korvid_plugin_write_seconds_total", "counter",
      "Time the dispatcher spent in a plugin's Write, sampled every 100 ms.",
      [](const PluginStatus& p) { return Value(static_cast<double>(p.writeMillis) / 1000.0); });
  PerPlugin(&out, s, "korvid_plugin_write_longest_seconds", "gauge",
            "The longest one Write call of a plugin was seen to last, sampled every 100 ms.",
            [](const PluginStatus& p) {
              return Value(static_cast<double>(p.longestWriteMillis) / 1000.0);
            });
  PerPlugin(&out, s, "korvid_plugin_reads_total", "counter", "Read calls made into a plugin.",
            [](const PluginStatus& p) { return Value(p.readsMade); });
  PerPlugin(&out, s, "korvid_plugin_reads_skipped_total", "counter",
            "Read calls into a plugin that could not be made.",
            [](const PluginStatus& p) { return Value(p.readsSkipped); });
  PerPlugin(&out, s, "korvid_plugin_payloads_kept", "gauge", "Payload copies a plugin holds now.",
            [](const PluginStatus& p) { return Value(p.kept); });
  PerPlugin(&out, s, "korvid_plugin_call_threads_in_flight", "gauge",
            "Call threads inside a plugin now.",
            [](const PluginStatus& p) { return Value(static_cast<uint64_t>(p.callsInFlight)); });
  PerPlugin(&out, s, "korvid_plugin_broadcast_calls_in_flight", "gauge",
            "Broadcast Read calls inside a plugin now, of korvid_call_threads_share at most.",
            [](const PluginStatus& p) { return Value(static_cast<uint64_t>(p.broadcastCalls)); });
  return out;
}
