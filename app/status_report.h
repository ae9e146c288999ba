// The three forms of a status answer, each from one StatusSnapshot
// (app/status_snapshot.h):
//
//   text     lines for a person (`qorbserver --status`)
//   JSON     one document (`qorbserver --status --json`) with the keys
//            version, pid, user, mode, started, pluginsFolder, settingsFile,
//            throttling {watched, active, since, heapBytes, limitBytes},
//            queue {events, bytes, bound {events, bytes}, refused},
//            dispatcher {state, plugin, call, ms},
//            callThreads {inFlight, cap, share, threads}, blockedHandles, and
//            plugins [{file, id, opened, openCode, loadMs, openMs, posts,
//            queued, broadcast, refused, writes, writeSeconds,
//            longestWriteSeconds, reads, skipped, kept, callsInFlight,
//            broadcastCalls}]
//   metrics  the Prometheus text exposition format (`qorbserver --metrics`):
//            "# HELP" and "# TYPE" before each family, one sample a line,
//            per-plugin samples labelled plugin="FILE"
//
// Pure functions of the snapshot; any thread.
#ifndef KORVID_APP_STATUS_REPORT_H_
#define KORVID_APP_STATUS_REPORT_H_

#include <string>

#include "app/status_snapshot.h"

std::string FormatStatusText(const StatusSnapshot& status);
std::string FormatStatusJson(const StatusSnapshot& status);
std::string FormatMetrics(const StatusSnapshot& status);

// What --metrics prints when no core answers: korvid_up 0 alone, so that a
// collector's file says the core is down rather than going stale.
std::string FormatMetricsDown();

// "2027-01-03T01:02:03Z", in the text and the JSON document alike.
std::string IsoTime(int64_t seconds);

#endif  // KORVID_APP_STATUS_REPORT_H_
