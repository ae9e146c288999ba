// The scheduler's look at the dispatcher on every cycle: which call it is
// in and since when (MonitorFigures, for the control socket), and the
// sampled Write times of the plugins (PluginFigures). The dispatcher itself
// keeps no clock: timing every delivery would cost more than the delivery of
// a small event, so the time is sampled here instead, a cycle per look.
#include <string.h>

#include "core/core.h"
#include "core/plugin_entry.h"

void Core::WatchDispatcher(int64_t now) {
  const int64_t elapsed = lastWatchMillis < 0 ? 0 : now - lastWatchMillis;
  lastWatchMillis = now;
  CallInProgress::Seen seen;
  // A record that changes while we look belongs to a call that just ended.
  if (!delivery.Look(&seen)) seen.row = nullptr;
  if (seen.row == nullptr) {
    watchedSeq = 0;
    monitorFigures.callSeq.store(0, std::memory_order_release);
    return;
  }
  if (seen.seq != watchedSeq) {
    watchedSeq = seen.seq;
    watchedSince = now;
    // since before seq: a reader that sees this seq sees its since.
    monitorFigures.callSince.store(now, std::memory_order_relaxed);
    monitorFigures.callSeq.store(seen.seq, std::memory_order_release);
  }
  if (seen.call == nullptr || strcmp(seen.call, "Write") != 0) return;
  // Rows stay allocated until the Core is destroyed; only this thread
  // writes these two figures.
  PluginFigures& figures = const_cast<PluginEntry*>(seen.row)->figures;
  figures.writeMillis.store(
      figures.writeMillis.load(std::memory_order_relaxed) + static_cast<uint64_t>(elapsed),
      std::memory_order_relaxed);
  const uint64_t lasted = static_cast<uint64_t>(now - watchedSince);
  if (lasted > figures.longestWriteMillis.load(std::memory_order_relaxed)) {
    figures.longestWriteMillis.store(lasted, std::memory_order_relaxed);
  }
}
