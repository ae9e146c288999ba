// Foreground mode (-f/--foreground), for a supervisor such as a service
// manager: no fork, no PID file, standard input never read. Log lines go to
// standard error with their level (with the journal's priority prefix when
// standard error is the journal). SIGINT, SIGTERM and SIGQUIT stop the core
// and the process exits with 0; SIGHUP, as in daemon mode, is logged and
// changes nothing. Under a service manager (NOTIFY_SOCKET) the mode reports
// readiness, the stop and a short status, and pings its watchdog
// (app/service_manager.h). With -u/--user, a core started as root becomes
// that user first; when it cannot, it exits with 255.
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include <wx/intl.h>
#include <wx/log.h>

#include "app/crash_handler.h"
#include "app/korvid_app.h"
#include "app/plugin_environment.h"
#include "app/run_signals.h"
#include "app/service_manager.h"
#include "app/status_service.h"
#include "app/stderr_log.h"
#include "core/core.h"
#include "events/any_thread_log.h"
#include "monitor/supervisor_watchdog.h"

int KorvidApp::RunForeground() {
  Core& core = *TheAppCore();
  CatchBrokenPipes();
  const bool journal = IsJournalStream(STDERR_FILENO);
  // The framework deletes the active target at exit; the early target it
  // replaces is ours to delete.
  // Dated on a plain stream, which stamps nothing itself; the journal does.
  delete wxLog::SetActiveTarget(new StderrLineLog(STDERR_FILENO, journal, true));
  const int pluginLevel = ApplyLogLevel();
  // Plain lines need no writer of their own: the default writes that form.
  if (journal) SetAnyThreadRawLog(&WriteJournalRawLine);
  InstallCrashHandler();
  SetCrashDispatcher(&core.DispatcherCall());
  SetCrashReportFd(STDERR_FILENO, journal);
  if (!BecomeServiceUser()) return 255;

  ServiceManagerLink manager;
  // Fed by the scheduler thread, which the stop (or a failed start) has
  // ended before this goes.
  std::unique_ptr<SupervisorWatchdog> watchdog;
  if (manager.WatchdogMillis() > 0) {
    watchdog = std::make_unique<SupervisorWatchdog>(&manager, manager.WatchdogMillis());
    SetSupervisorWatchdog(watchdog.get());
    wxLogInfo(wxT("watchdog interval %d ms"), static_cast<int>(manager.WatchdogMillis()));
  }

  SignalRoute signals;
  if (!signals.Routed()) wxLogSysError(wxT("Could not register signal handlers"));

  ExportPluginEnvironment(journal ? PluginLogTarget::kJournal : PluginLogTarget::kStderrDated,
                          pluginLevel, installation.stateDir);
  const ServiceIdentity identity = LogIdentity(
      "foreground", manager.WatchdogMillis() > 0 ? manager.WatchdogMillis() : kDefaultStallMillis);
  manager.Status(wxT("Starting"));
  if (!core.Start()) {
    wxLogError(_("Core did not start."));
    manager.Status(wxT("Core did not start"));
    SetSupervisorWatchdog(nullptr);
    return 1;
  }
  auto status = std::make_unique<StatusService>(&core, identity, installation.ControlSocket());
  wxLogMessage(wxT("Successfully started"));
  manager.Ready(wxString::Format(wxT("Running, plugins loaded: %d"),
                                 static_cast<int>(core.Plugins().size())));
  WaitForStopSignal(signals);
  manager.Stopping();
  status.reset();
  core.Stop();
  SetSupervisorWatchdog(nullptr);
  wxLogMessage(wxT("Done"));
  return 0;
}
