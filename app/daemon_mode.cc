// Daemon mode (the default): fork into the background with libdaemon; the
// foreground process reports how the background's start went and exits.
//
// Statuses the background sends (exactly one, once the start is decided):
//   0 started; 1 started, but the PID file was not created; 2 started, but
//   the signals were not routed; 3 the core did not start; 255 refused: the
//   PID file names a running core of this installation, or the -u/--user
//   user could not be become; 128 + N the background crashed with signal N
//   first. For 1 and 2 the foreground says that the daemon runs on, and as
//   which PID.
//
// The single-instance lock, taken before the fork, passes to the background
// through it (app/instance_lock.h).
//
// Until the status is sent, the background copies its log lines to the
// foreground's standard error (StartWindowLog), so the reason for a failed
// start shows where the daemon was started. Not when that is the journal
// (a service manager started the daemon): the system log reaches the
// journal already, and each line would show twice.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/crash_handler.h"
#include "app/korvid_app.h"
#include "app/pid_file.h"
#include "app/plugin_environment.h"
#include "app/run_signals.h"
#include "app/start_window_log.h"
#include "app/status_service.h"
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

// Where glibc's syslog() sends its lines.
constexpr char kSystemLog[] = "/dev/log";

// A daemon logs only to the system log: without one listening, every line
// after the start is lost. Said on the terminal that starts it, before the
// fork, while there is one to say it on.
void WarnWithoutSystemLog() {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kSystemLog, sizeof kSystemLog);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const bool listening =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  if (listening) return;
  wxLogWarning(wxT("no system log listens on %s: the daemon's lines after its start will be ")
                   wxT("lost; run it with -f to log to standard error"),
               kSystemLog);
}

}  // namespace

int KorvidApp::RunDaemon() {
  daemon_pid_file_ident = kDaemonIdent;
  daemon_log_ident = kDaemonIdent;
  daemon_retval_init();
  WarnWithoutSystemLog();

  // daemon_fork points the child's standard error at /dev/null; this copy
  // keeps the foreground's for the start-up lines. Not inherited by exec.
  const int startErr =
      IsJournalStream(STDERR_FILENO) ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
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
    if (status == 1) {
      wxLogWarning(wxT("the daemon runs on as PID %d, without a PID file"), static_cast<int>(pid));
    } else if (status == 2) {
      wxLogWarning(wxT("the daemon runs on as PID %d"), static_cast<int>(pid));
    }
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
  // The framework deletes the active target at exit; the early target it
  // replaces is ours to delete.
  delete wxLog::SetActiveTarget(log);
  SetAnyThreadRawLog(&wxLogSyslog::WriteRaw);
  // Informational lines (what was loaded) go to syslog unless --log-level
  // says otherwise.
  const int pluginLevel = ApplyLogLevel();
  StatusChannel status(log);
  InstallCrashHandler();
  SetCrashDispatcher(&TheAppCore()->DispatcherCall());
  SetCrashReportFd(startErr, false);
  SetCrashSyslogIdent(kDaemonIdent);

  const std::string pidFile = PidFilePath();
  const PidFileHolder holder = InspectPidFile(pidFile);
  if (holder.kind == PidFileHolder::kThisInstallation) {
    wxLogError(wxT("Korvid is already running as PID %d (PID file %s).  Stop Korvid first."),
               static_cast<int>(holder.pid), pidFile);
    status.Send(255);
    return 255;
  }
  // The process it named is gone or is no core: the file is left over.
  if (holder.kind == PidFileHolder::kStale) unlink(pidFile.c_str());
  const bool pidFileCreated = daemon_pid_file_create() >= 0;
  if (pidFileCreated) {
    SetCrashPidFile(pidFile.c_str());
  } else {
    wxLogSysError(wxT("Could not create PID file"));
  }
  // The status the start ends with, when the core starts.
  int startedStatus = pidFileCreated ? 0 : 1;

  if (!BecomeServiceUser()) {
    if (pidFileCreated) {
      SetCrashPidFile(nullptr);
      daemon_pid_file_remove();
    }
    status.Send(255);
    return 255;
  }

  {
    SignalRoute signals;
    if (!signals.Routed()) {
      wxLogSysError(wxT("Could not register signal handlers"));
      if (startedStatus == 0) startedStatus = 2;
    }

    ExportPluginEnvironment(PluginLogTarget::kSyslog, pluginLevel, installation.stateDir);
    const ServiceIdentity identity = LogIdentity("daemon", kDefaultStallMillis);
    Core& core = *TheAppCore();
    if (core.Start()) {
      StatusService control(&core, identity, installation.ControlSocket());
      wxLogMessage(wxT("Successfully started"));
      status.Send(startedStatus);
      WaitForStopSignal(signals);
    } else {
      wxLogSysError(wxT("Service routine did not start."));
      status.Send(3);
    }
    core.Stop();
  }
  // Only our own file: after a failed create the file, if any, is another
  // process's. Once it is gone, a crash must not remove a newer one. A
  // daemon that left root (-u) may not remove it from /run; the next start
  // finds its process gone and replaces it.
  if (pidFileCreated) {
    SetCrashPidFile(nullptr);
    daemon_pid_file_remove();
  }
  wxLogMessage(wxT("Done"));
  return 0;
}
