// ServiceManagerLink: what the foreground mode tells the service manager that
// started it, through sd_notify, when NOTIFY_SOCKET is set: READY=1 once the
// core has started, STOPPING=1 when the stop begins, a short STATUS= text at
// each step, and, when WATCHDOG_USEC asks for it, WATCHDOG=1 pings from the
// scheduler's cycle (monitor/supervisor_watchdog.h). Without NOTIFY_SOCKET
// every call does nothing.
#ifndef KORVID_APP_SERVICE_MANAGER_H_
#define KORVID_APP_SERVICE_MANAGER_H_

#include <stdint.h>

#include <string>

#include <wx/string.h>

#include "monitor/supervisor_watchdog.h"
#include "pt/mutex.h"
#include "pt/thread_annotations.h"

class ServiceManagerLink : public SupervisorLink {
 public:
  // Reads the environment; main thread, before the core starts.
  ServiceManagerLink();

  // The watchdog interval the manager asked for; 0 for none.
  int64_t WatchdogMillis() const { return watchdogMillis_; }

  // Main thread.
  void Status(const wxString& text);
  // READY=1 with text as the status, which stays the status while healthy.
  void Ready(const wxString& text);
  void Stopping();

  // Scheduler thread (SupervisorLink).
  void Ping() override;
  void Stalled(const wxString& what) override;
  void Recovered() override;

 private:
  void Send(const std::string& state);

  // Set at construction, then read-only.
  bool notifying_ = false;
  int64_t watchdogMillis_ = 0;

  pt::mutex lock_;
  std::string runningStatus_ PT_GUARDED_BY(lock_);
};

#endif  // KORVID_APP_SERVICE_MANAGER_H_
