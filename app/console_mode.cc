// Console mode (-d/--debug): the core runs in the foreground until a
// character, or the end of input, arrives on standard input, or until
// SIGINT, SIGTERM, SIGQUIT or SIGHUP (the terminal went away), each of which
// stops it exactly as a key press does. SIGUSR1, SIGUSR2 and SIGALRM are
// logged and change nothing, as in the other modes. With -u/--user, a core
// started as root becomes that user first; when it cannot, it exits with 255.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include <wx/intl.h>
#include <wx/log.h>

#include "app/crash_handler.h"
#include "app/korvid_app.h"
#include "app/plugin_environment.h"
#include "app/run_signals.h"
#include "app/status_service.h"
#include "core/core.h"

namespace {

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

bool StopsTheConsole(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT || sig == SIGHUP;
}

// One character, the end of input or a read error (a closed standard
// input); only a read interrupted by a signal is tried again.
void ReadOneCharacter() {
  for (;;) {
    errno = 0;
    if (getchar() != EOF || feof(stdin) || errno != EINTR) return;
    clearerr(stdin);
  }
}

}  // namespace

int KorvidApp::RunConsole() {
  Core& core = *TheAppCore();
  CatchBrokenPipes();
  InstallCrashHandler();
  SetCrashDispatcher(&core.DispatcherCall());
  SetCrashReportFd(STDERR_FILENO, false);
  // Informational lines (what was loaded) only with --verbose or
  // --log-level, so that the console shows what it always has.
  const int pluginLevel = ApplyLogLevel();
  if (!BecomeServiceUser()) return 255;
  SignalRoute signals;

  ExportPluginEnvironment(PluginLogTarget::kStderr, pluginLevel, installation.stateDir);
  const ServiceIdentity identity = LogIdentity("console", kDefaultStallMillis);
  Say("starting the core...\n");
  if (!core.Start()) {
    wxLogError(_("Core did not start."));
    return 1;
  }
  auto status = std::make_unique<StatusService>(&core, identity, installation.ControlSocket());
  Say("\npress any key to stop the core\n\n");
  // A stop signal stops the core as a key does; when the wait itself fails,
  // the key is still waited for.
  for (;;) {
    const int woke = signals.Wait(STDIN_FILENO);
    if (woke <= 0) {
      ReadOneCharacter();
      break;
    }
    if (StopsTheConsole(woke)) break;
    LogIgnoredSignal(woke);
  }
  Say("\nstopping the core...\n\n");
  status.reset();
  core.Stop();
  return 0;
}
