/*
 * Samples the dispatcher's current plugin call once per cycle and turns its age into pings, one
 * stall report or one recovery report on the link. Calls are told apart by sequence number, and
 * the age counts from the cycle that first saw the call, not from its real start. The active
 * watchdog sits in an atomic pointer that does not own it.
 */
#include "monitor/supervisor_watchdog.h"

#include <atomic>

#include <wx/log.h>

#include "core/plugin_entry.h"
#include "events/any_thread_log.h"

namespace {

std::atomic<SupervisorWatchdog*> active{nullptr};

}  // namespace

void SetSupervisorWatchdog(SupervisorWatchdog* watchdog) { active.store(watchdog); }

SupervisorWatchdog* ActiveSupervisorWatchdog() { return active.load(); }

SupervisorWatchdog::SupervisorWatchdog(SupervisorLink* supervisor, int64_t interval)
    : link(supervisor), intervalMillis(interval) {}

void SupervisorWatchdog::Cycle(const CallInProgress& delivery, int64_t now) {
  CallInProgress::Seen seen;
  // A record that changes while we look belongs to a call that just ended:
  // the dispatcher is moving.
  if (!delivery.Look(&seen)) seen.row = nullptr;
  // No call, a first sighting or a new sequence number restarts the timing. stalled is set only
  // while a row is tracked, so tracked still names the stalled call here and must be logged before
  // it is overwritten.
  if (seen.row == nullptr || tracked.row == nullptr || seen.seq != tracked.seq) {
    if (stalled) {
      // Rows stay allocated until the Core is destroyed.
      LogFromAnyThread(wxLOG_Warning,
                       wxString::Format(wxT("plugin %s returned from %s after %d ms: the "
                                            "supervisor is told again that the core is healthy"),
                                        tracked.row->fileName, wxString(tracked.call),
                                        static_cast<int>(now - trackedSince)));
      stalled = false;
      link->Recovered();
    }
    tracked = seen;
    trackedSince = now;
  } else if (!stalled && now - trackedSince > intervalMillis) {
    stalled = true;
    const wxString what =
        wxString::Format(wxT("plugin %s in %s"), seen.row->fileName, wxString(seen.call));
    LogFromAnyThread(wxLOG_Warning,
                     wxString::Format(wxT("the dispatcher has been in %s for %d ms, longer than "
                                          "the watchdog interval: the supervisor is no longer "
                                          "told that the core is healthy"),
                                      what, static_cast<int>(now - trackedSince)));
    link->Stalled(what);
  }
  if (stalled) return;
  // The first healthy cycle pings at once; after that, an interval of 10,000 ms gives a ping every
  // 5,000 ms at the earliest. A cycle that has just reported recovery gets here too.
  if (!pinged || now - lastPing >= intervalMillis / 2) {
    link->Ping();
    pinged = true;
    lastPing = now;
  }
}
