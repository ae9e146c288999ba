#include "core/stop_watchdog.h"

#include <wx/log.h>

#include "core/plugin_entry.h"
#include "events/any_thread_log.h"
#include "pt/clock.h"

namespace {

constexpr int kLookMillis = 100;

}  // namespace

StopWatchdog::StopWatchdog(const CallInProgress* delivery, const CallInProgress* mainCall,
                           int first, int repeat)
    : records{delivery, mainCall}, firstMillis(first), repeatMillis(repeat) {
  // A plain POSIX thread rather than a pt::thread: failing to create it must
  // not turn a stop into a fatal error, it only costs the warnings.
  running = pthread_create(&thread, nullptr, &StopWatchdog::Run, this) == 0;
}

StopWatchdog::~StopWatchdog() {
  if (!running) return;
  stop.post();
  pthread_join(thread, nullptr);
}

void* StopWatchdog::Run(void* self) {
  static_cast<StopWatchdog*>(self)->Watch();
  return nullptr;
}

void StopWatchdog::Watch() {
  struct Tracked {
    CallInProgress::Seen seen;
    int64_t since = 0;     // when this call was first seen
    int64_t nextWarn = 0;  // when to warn next
  } tracked[2];

  while (!stop.wait(kLookMillis)) {
    const int64_t now = pt::MonotonicMillis();
    for (int i = 0; i < 2; ++i) {
      CallInProgress::Seen seen;
      if (!records[i]->Look(&seen)) continue;  // changing right now: a call returned
      Tracked& t = tracked[i];
      if (seen.row == nullptr) {
        t.seen = seen;
        continue;
      }
      if (seen.seq != t.seen.seq || t.seen.row == nullptr) {
        t.seen = seen;
        t.since = now;
        t.nextWarn = now + firstMillis;
        continue;
      }
      if (now < t.nextWarn) continue;
      t.nextWarn = now + repeatMillis;
      // Rows stay allocated until the Core is destroyed, so the name is
      // still there even if the call returns meanwhile.
      const wxString text =
          wxString::Format(wxT("stop waits for plugin %s in %s for %d s"), seen.row->fileName,
                           wxString(seen.call), static_cast<int>((now - t.since) / 1000));
      LogFromAnyThread(wxLOG_Warning, text);
    }
  }
}
