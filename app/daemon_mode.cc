// Daemon mode (the default): fork into the background with libdaemon; the
// foreground process reports how the background's start went and exits.
//
// Statuses the background sends (only the first one is ever read):
//   0 started, 1 PID file not created, 2 signals not registered,
//   3 core did not start, 255 another instance took the lock after the fork,
//   128 + N the background crashed with signal N before any of these.
//
// Until the status is sent, the background copies its log lines to the
// foreground's standard error (StartWindowLog), so the reason for a failed
// start shows where the daemon was started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/crash_handler.h"
#include "app/korvid_app.h"
#include "app/run_signals.h"
#include "app/start_window_log.h"
#include "app/stderr_log.h"
#include "core/core.h"
#include "events/any_thread_log.h"

namespace {

// How long the foreground process waits for the background's status.
constexpr int kStatusWaitSeconds = 60;

// The background's status channel. Sends the first status only: the
// foreground process reads one value and exits, and a later write would go to
// a pipe without a reader. The crash report may send it instead
// (app/crash_handler.h).
class StatusChannel {
 public:
  explicit StatusChannel(StartWindowLog* log) : log_(log) { OweStartStatus(); }

  void Send(int status) {
    if (!ClaimStartStatus()) return;
    daemon_retval_send(status);
    log_->EndCopy();
  }

 private:
  StartWindowLog* const log_;  // the active target; the framework deletes it
};

}  // namespace

int KorvidApp::RunDaemon() {
  daemon_pid_file_ident = kDaemonIdent;
  daemon_log_ident = kDaemonIdent;
  daemon_retval_init();

  // The lock does not pass to a child; the background process takes it
  // afresh. Giving it up first lets the child create the lock file anew.
  ReleaseInstanceLock();

  // daemon_fork points the child's standard error at /dev/null; this copy
  // keeps the foreground's for the start-up lines. Not inherited by exec.
  const int startErr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const pid_t pid = daemon_fork();
  if (pid < 0) {
    const int error = errno;
    if (startErr >= 0) close(startErr);
    daemon_retval_done();
    // A fork that failed without saying why must still not look like success.
    return error != 0 ? error : 255;
  }
  if (pid == 0) return RunBackground(startErr);
  if (startErr >= 0) close(startErr);

  const int status = daemon_retval_wait(kStatusWaitSeconds);
  if (status == 0) return 0;
  if (status > 0) {
    wxLogError(wxT("Daemon returned %i"), status);
    return status;
  }
  wxLogError(_("Timeout waiting for service to signal that it is running."));
  wxLogError(_("Please verify that the service is responding by connecting to it with a client."));
  return 255;
}

int KorvidApp::RunBackground(int startErr) {
  CatchBrokenPipes();
  umask(022);
  EnterExecutableDirectory();
  auto* log = new StartWindowLog(kDaemonIdent, startErr);
  // The framework deletes the active target at exit; the console target it
  // replaces is ours to delete.
  delete wxLog::SetActiveTarget(log);
  SetAnyThreadRawLog(&wxLogSyslog::WriteRaw);
  // Informational lines (what was loaded) always go to syslog.
  wxLog::SetVerbose(true);
  StatusChannel status(log);
  InstallCrashHandler();
  SetCrashReportFd(startErr, startErr >= 0 && IsJournalStream(startErr));
  SetCrashSyslogIdent(kDaemonIdent);

  if (!TakeInstanceLock()) {
    status.Send(255);
    return 255;
  }

  // A PID file whose process has gone (after a crash or kill -9) is stale:
  // the lock above says no other instance runs. The check removes it.
  daemon_pid_file_is_running();
  const bool pidFileCreated = daemon_pid_file_create() >= 0;
  if (pidFileCreated) {
    SetCrashPidFile(daemon_pid_file_proc());
  } else {
    wxLogSysError(wxT("Could not create PID file"));
    status.Send(1);
  }

  {
    SignalRoute signals({SIGINT, SIGTERM, SIGQUIT, SIGHUP});
    if (!signals.Routed()) {
      wxLogSysError(wxT("Could not register signal handlers"));
      status.Send(2);
    }

    Core& core = *TheAppCore();
    if (core.Start()) {
      wxLogMessage(wxT("Successfully started"));
      status.Send(0);
      WaitForStopSignal(signals);
    } else {
      wxLogSysError(wxT("Service routine did not start."));
      status.Send(3);
    }
    core.Stop();
  }
  // Only our own file: after a failed create the file, if any, is another
  // process's. Once it is gone, a crash must not remove a newer one.
  if (pidFileCreated) {
    SetCrashPidFile(nullptr);
    daemon_pid_file_remove();
  }
  ReleaseInstanceLock();
  wxLogMessage(wxT("Done"));
  return 0;
}
