#include "monitor/scheduler_thread.h"

#include <stdint.h>

#include <string>

#include <wx/string.h>

#include "core/core.h"
#include "events/any_thread_log.h"
#include "monitor/clock_jump.h"
#include "monitor/heap_limit.h"
#include "monitor/supervisor_watchdog.h"
#include "monitor/system_probe.h"
#include "pt/clock.h"

namespace {

constexpr int kCycleMillis = 100;

}  // namespace

SchedulerThread::SchedulerThread(Core* owner) : pt::thread(false), core(owner) {}

SchedulerThread::~SchedulerThread() { waitfor(); }

void SchedulerThread::execute() {
  SystemProbe& probe = core->Probe();

  // The table does not change while this thread runs: the core starts it
  // after loading and stops it before closing.
  // Post-load IOCTL calls that loading could not make come first.
  core->RetryDelayedCalls();
  for (PluginEntry* row : core->Plugins()) {
    if (row->library && row->info.readFlag != 0) core->StartStartupReadCall(*row);
  }

  uint64_t totalRam = 0;
  std::string machine;
  const bool sysinfoOk = probe.TotalRam(&totalRam);
  const bool unameOk = sysinfoOk && probe.Machine(&machine);
  const uint32_t heapLimit = HeapLimit(sysinfoOk, totalRam, unameOk, machine);
  MonitorFigures& figures = core->monitorFigures;
  figures.heapLimit.store(heapLimit, std::memory_order_relaxed);

  // Start read core.xml; the setting goes out before the first notice.
  const bool watching = core->watchMemory;
  core->PostSettingsDocument(watching);
  figures.watching.store(watching ? 1 : 0, std::memory_order_relaxed);

  // "first" rather than previous == 0 marks the first cycle, so that a clock
  // that reads 0 (the epoch) does not look like a new start on every cycle.
  bool first = true;
  int64_t previous = 0;
  while (!get_signaled()) {
    waitsignal(kCycleMillis);
    core->RetryDelayedCalls();
    // The supervisor hears from this cycle: a scheduler that no longer
    // cycles stops the pings as surely as a wedged dispatcher does.
    if (SupervisorWatchdog* watchdog = ActiveSupervisorWatchdog()) {
      watchdog->Cycle(core->delivery, pt::MonotonicMillis());
    }
    core->WatchDispatcher(pt::MonotonicMillis());
    const int64_t now = probe.Now();
    int32_t seconds = 0;
    if (!first && ClockJumped(now, previous, &seconds)) {
      core->PostText(wxString::Format("system time changed by %d seconds", seconds));
    }
    if (watching) {
      // Throttling times are 32-bit seconds, as in the messages: past January
      // 2038 they wrap, and the hold is measured wrap-safe.
      const int32_t stamp = static_cast<int32_t>(static_cast<uint32_t>(now));
      if (first) core->PostThrottlingNotice(stamp);
      uint64_t allocated = 0;
      if ((first || now != previous) && probe.AllocatedBytes(&allocated)) {
        figures.heapBytes.store(allocated, std::memory_order_relaxed);
        figures.heapKnown.store(true, std::memory_order_relaxed);
        core->UpdateThrottling(allocated > heapLimit, stamp);
      }
    }
    // The heap keeps the memory that a backlog of queued events took after
    // it is freed; it goes back to the system here, where the release holds
    // up no post and no delivery.
    uint64_t released = 0;
    if (core->TakeDrainedBacklog(pt::MonotonicMillis()) && probe.ReleaseFreeHeap(&released)) {
      LogFromAnyThread(wxLOG_Message,
                       wxString::Format(wxT("event queue drained after a backlog: %.1f MiB of "
                                            "free heap given back to the system"),
                                        static_cast<double>(released) / (1 << 20)));
    }
    previous = now;
    first = false;
  }
}

void SchedulerThread::cleanup() {}
