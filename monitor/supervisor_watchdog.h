// SupervisorWatchdog: tells a supervisor, from the scheduler's cycle, that the
// core is still healthy, and stops telling it once the dispatcher is wedged.
//
// Healthy means: the scheduler still cycles, and the dispatcher has not been
// inside one plugin call (Write or IOCTL, its `delivery` record) for longer
// than the supervisor's interval. While healthy, the link is pinged every half
// interval. When the dispatcher passes the interval inside one call, the
// watchdog logs a warning naming the plugin and the call and stops pinging,
// so the supervisor restarts the service; should the call return first, it
// logs that and pings again.
//
//   state    | each cycle                        | goes to
//   healthy  | ping if half an interval passed   | stalled: one call > interval
//   stalled  | no ping                           | healthy: that call returned
#ifndef KORVID_MONITOR_SUPERVISOR_WATCHDOG_H_
#define KORVID_MONITOR_SUPERVISOR_WATCHDOG_H_

#include <stdint.h>

#include <wx/string.h>

#include "core/call_in_progress.h"

// The supervisor's side; implemented by the process entry. Called on the
// scheduler thread.
class SupervisorLink {
 public:
  virtual ~SupervisorLink() = default;
  virtual void Ping() = 0;
  // what: "plugin NAME in CALL".
  virtual void Stalled(const wxString& what) = 0;
  virtual void Recovered() = 0;
};

class SupervisorWatchdog {
 public:
  // link is not owned and must outlive the watchdog.
  SupervisorWatchdog(SupervisorLink* link, int64_t intervalMillis);
  SupervisorWatchdog(const SupervisorWatchdog&) = delete;
  SupervisorWatchdog& operator=(const SupervisorWatchdog&) = delete;

  // Scheduler thread, once per cycle; nowMillis on a monotonic clock.
  void Cycle(const CallInProgress& delivery, int64_t nowMillis);

 private:
  SupervisorLink* const link;
  const int64_t intervalMillis;

  // Scheduler thread only.
  bool pinged = false;
  int64_t lastPing = 0;
  CallInProgress::Seen tracked;  // the call being timed; row null: none
  int64_t trackedSince = 0;
  bool stalled = false;
};

// The watchdog the scheduler feeds; null (the default) for none. The process
// entry sets it before Core::Start and keeps the object alive until after
// Core::Stop.
void SetSupervisorWatchdog(SupervisorWatchdog* watchdog);
SupervisorWatchdog* ActiveSupervisorWatchdog();

#endif  // KORVID_MONITOR_SUPERVISOR_WATCHDOG_H_
