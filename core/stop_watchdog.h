// StopWatchdog: keeps a stop that waits on a plugin from being silent.
//
// The stop runs on the main thread and waits on plugins in two ways: it polls
// for the dispatcher thread while that is inside a Write or IOCTL delivery,
// and it calls Close and Unload itself. While the watchdog lives, a thread of
// its own looks at both call records every 100 ms; once one call has lasted
// firstMillis it logs the warning "stop waits for plugin %s in %s for %d s",
// and again every repeatMillis while the same call goes on. It changes
// nothing about the stop itself.
//
// Log calls off the main thread are only buffered by wxBase, and the main
// thread is the one that is stuck, so the watchdog writes its lines with
// LogFromAnyThread (events/any_thread_log.h).
#ifndef KORVID_CORE_STOP_WATCHDOG_H_
#define KORVID_CORE_STOP_WATCHDOG_H_

#include <pthread.h>

#include "core/call_in_progress.h"
#include "pt/timedsem.h"

class StopWatchdog {
 public:
  // Main thread. Watches the two records until destroyed. If no thread can be
  // created the stop goes on without warnings.
  StopWatchdog(const CallInProgress* delivery, const CallInProgress* mainCall, int firstMillis,
               int repeatMillis);
  ~StopWatchdog();  // joins the thread
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  static void* Run(void* self);
  void Watch();

  // Set at construction, then read-only.
  const CallInProgress* const records[2];
  const int firstMillis;
  const int repeatMillis;

  pt::timedsem stop{0};  // posted once by the destructor
  pthread_t thread{};
  bool running = false;  // main thread only
};

#endif  // KORVID_CORE_STOP_WATCHDOG_H_
