// StatusSnapshot: what a running core is doing, taken at one moment for a
// status request (app/control_socket.h) and formatted as text, JSON or
// Prometheus metrics (app/status_report.h).
//
// TakeStatusSnapshot reads only what the hot paths already keep (atomics,
// the plugin table's snapshot, the dispatcher's call record) and takes only
// leaf locks that no plugin call holds (the holders lock, the slot lock, the
// call-thread pool's lock), each briefly: it never waits for a plugin. Any
// thread, while the core runs (after Start, before Stop).
#ifndef KORVID_APP_STATUS_SNAPSHOT_H_
#define KORVID_APP_STATUS_SNAPSHOT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class Core;

// Who the running core is; fixed when it starts.
struct ServiceIdentity {
  std::string version;
  long pid = 0;
  std::string user;
  std::string mode;            // "daemon", "foreground" or "console"
  int64_t startedSeconds = 0;  // wall clock, since the epoch
  std::string pluginsFolder;
  std::string settingsFile;
  // A dispatcher in one call for longer than this is stalled: the service
  // manager's watchdog interval, or kDefaultStallMillis without one.
  int64_t stallMillis = 0;
};

constexpr int64_t kDefaultStallMillis = 5000;

struct PluginStatus {
  std::string file;
  uint32_t id = 0;
  bool opened = false;  // Open was called
  int32_t openCode = 0;
  int64_t loadMillis = 0, openMillis = 0;
  uint64_t queuedPosts = 0, broadcastPosts = 0, refusedPosts = 0;
  uint64_t writes = 0, writeMillis = 0, longestWriteMillis = 0;
  uint64_t readsMade = 0, readsSkipped = 0;
  uint64_t kept = 0;            // payload copies it holds now
  int callsInFlight = 0;        // call threads inside it now
  uint32_t broadcastCalls = 0;  // the broadcast Read calls among them
};

struct StatusSnapshot {
  ServiceIdentity identity;
  int64_t nowSeconds = 0;
  // Memory throttling. watching: -1 until core.xml was read, else 0 or 1.
  int watching = -1;
  bool throttled = false;
  int64_t throttledSince = 0;  // wall seconds; 0 when not throttling
  bool heapKnown = false;
  uint64_t heapBytes = 0;
  uint32_t heapLimit = 0;
  // The event queue: what it holds, its bound, and the queued posts refused
  // at the bound since the core started.
  size_t queueEvents = 0, queueBytes = 0;
  size_t queueBoundEvents = 0, queueBoundBytes = 0;
  uint64_t queueRefusals = 0;
  // The dispatcher: idle, or in `call` of `plugin` for callMillis (measured
  // from the scheduler's first look at the call, so up to a cycle short).
  bool inCall = false;
  std::string plugin, call;
  int64_t callMillis = 0;
  bool stalled = false;
  // Call threads; callShare is the most broadcast Read calls one plugin
  // may have in flight.
  uint32_t callsInFlight = 0, callCap = 0, callShare = 0, callThreads = 0;
  std::vector<uint32_t> blockedHandles;
  std::vector<PluginStatus> plugins;
};

StatusSnapshot TakeStatusSnapshot(Core& core, const ServiceIdentity& identity);

#endif  // KORVID_APP_STATUS_SNAPSHOT_H_
