// Daemon mode (the default): fork into the background with libdaemon; the
// foreground process reports how the background's start went and exits.
//
// Statuses the background sends (only the first one is ever read):
//   0 started, 1 PID file not created, 2 signals not registered,
//   3 core did not start, 255 another instance took the lock after the fork.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/korvid_app.h"
#include "app/wx_log_syslog.h"
#include "core/core.h"

namespace {

// How long the foreground process waits for the background's status.
constexpr int kStatusWaitSeconds = 60;
// The longest single wait of the background process on its signal pipe.
constexpr int kSignalPollMillis = 1000;

// The background's status channel. Sends the first status only: the
// foreground process reads one value and exits, and a later write would go to
// a pipe without a reader.
class StatusChannel {
 public:
  void Send(int status) {
    if (sent) return;
    sent = true;
    daemon_retval_send(status);
  }

 private:
  bool sent = false;
};

// The signals that end the service.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

bool IsStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT; }

// Waits on libdaemon's signal pipe until a stop signal arrives or the wait
// fails. poll rather than select: no limit on the descriptor's number, and
// ThreadSanitizer, which runs a deferred signal handler only inside the
// calls it intercepts, intercepts poll. A failed wait keeps the service's
// established message.
void WaitOnSignalPipe() {
  pollfd readable{daemon_signal_fd(), POLLIN, 0};
  for (;;) {
    // Waking once a second costs nothing measurable and makes sure that a
    // handler ThreadSanitizer deferred (it runs them only as the thread passes
    // one of its interceptors) has written to the pipe before we look again.
    const int ready = poll(&readable, 1, kSignalPollMillis);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      wxLogSysError(wxT("select() failed."));
      return;
    }
    const int sig = daemon_signal_next();
    if (sig <= 0) {
      wxLogSysError(wxT("daemon_signal_next() failed."));
      return;
    }
    if (IsStopSignal(sig)) {
      wxLogMessage(wxT("Received signal %i, Exiting..."), sig);
      return;
    }
    wxLogWarning(wxT("Received signal %i but did nothing with it."), sig);
  }
}

// The stop signals are blocked while the core starts, so every thread it
// starts (and every thread those start) inherits a mask without them and the
// main thread alone takes them: through libdaemon's pipe once they are
// unblocked again, or, without the pipe, synchronously with sigwait.
void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kStopSignals) sigaddset(set, sig);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void WaitOnBlockedSignals(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    const int rc = sigwait(&set, &sig);
    if (rc != 0) {
      errno = rc;
      wxLogSysError(wxT("sigwait() failed."));
      return;
    }
    if (IsStopSignal(sig)) {
      wxLogMessage(wxT("Received signal %i, Exiting..."), sig);
      return;
    }
  }
}

}  // namespace

int KorvidApp::RunDaemon() {
  daemon_pid_file_ident = kDaemonIdent;
  daemon_log_ident = kDaemonIdent;
  daemon_retval_init();

  // The lock does not pass to a child; the background process takes it
  // afresh. Giving it up first lets the child create the lock file anew.
  ReleaseInstanceLock();

  const pid_t pid = daemon_fork();
  if (pid < 0) {
    const int error = errno;
    daemon_retval_done();
    // A fork that failed without saying why must still not look like success.
    return error != 0 ? error : 255;
  }
  if (pid == 0) return RunBackground();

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

int KorvidApp::RunBackground() {
  StatusChannel status;
  // Also keeps a status sent after the foreground has gone from ending us.
  IgnoreBrokenPipes();
  umask(022);
  EnterExecutableDirectory();
  // The framework deletes the active target at exit; the console target it
  // replaces is ours to delete.
  delete wxLog::SetActiveTarget(new wxLogSyslog(kDaemonIdent));

  if (!TakeInstanceLock()) {
    status.Send(255);
    return 255;
  }

  // A PID file whose process has gone (after a crash or kill -9) is stale:
  // the lock above says no other instance runs. The check removes it.
  daemon_pid_file_is_running();
  const bool pidFileCreated = daemon_pid_file_create() >= 0;
  if (!pidFileCreated) {
    wxLogSysError(wxT("Could not create PID file"));
    status.Send(1);
  }

  const bool routed = daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) >= 0;
  if (!routed) {
    wxLogSysError(wxT("Could not register signal handlers"));
    status.Send(2);
  }

  sigset_t stopSignals;
  BlockStopSignals(&stopSignals);
  Core& core = *TheAppCore();
  const bool started = core.Start();
  // A signal that came during the start is delivered here, to the pipe.
  if (routed) pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  if (started) {
    wxLogMessage(wxT("Successfully started"));
    status.Send(0);
    if (routed) {
      WaitOnSignalPipe();
    } else {
      WaitOnBlockedSignals(stopSignals);
    }
  } else {
    wxLogSysError(wxT("Service routine did not start."));
    status.Send(3);
  }

  core.Stop();
  if (routed) daemon_signal_done();
  // Only our own file: after a failed create the file, if any, is another
  // process's.
  if (pidFileCreated) daemon_pid_file_remove();
  ReleaseInstanceLock();
  wxLogMessage(wxT("Done"));
  return 0;
}
