#include "app/run_signals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>

#include <atomic>

#include <libdaemon/dsignal.h>
#include <wx/log.h>

namespace {

// The longest single wait: ThreadSanitizer runs a deferred signal handler
// only as the thread passes one of its interceptors, and the fallback has no
// pipe to wake the wait.
constexpr int kPipePollMillis = 1000;
constexpr int kFallbackPollMillis = 100;

// Every signal the modes route (app/run_signals.h); at most seven, the most
// the list below hands to libdaemon.
constexpr int kRoutedSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// Fallback: one bit per signal number received and not yet taken.
std::atomic<unsigned long> pendingSignals{0};

void RecordSignal(int sig) { pendingSignals.fetch_or(1ul << sig); }

int TakePendingSignal() {
  unsigned long pending = pendingSignals.load();
  while (pending != 0) {
    const int sig = __builtin_ctzl(pending);
    if (pendingSignals.compare_exchange_weak(pending, pending & ~(1ul << sig))) return sig;
  }
  return 0;
}

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void DoNothing(int /*sig*/) {}

}  // namespace

SignalRoute::SignalRoute() {
  // libdaemon takes a list closed by 0.
  static_assert(sizeof kRoutedSignals / sizeof kRoutedSignals[0] == 7, "the list below");
  const int* const s = kRoutedSignals;
  routed_ = daemon_signal_init(s[0], s[1], s[2], s[3], s[4], s[5], s[6], 0) >= 0;
  if (routed_) return;
  const int error = errno;
  for (int sig : kRoutedSignals) SetHandler(sig, &RecordSignal);
  errno = error;
}

SignalRoute::~SignalRoute() {
  if (routed_) {
    daemon_signal_done();
    return;
  }
  for (int sig : kRoutedSignals) SetHandler(sig, SIG_DFL);
}

int SignalRoute::Wait(int fd) {
  pollfd watched[2] = {{fd, POLLIN, 0}, {routed_ ? daemon_signal_fd() : -1, POLLIN, 0}};
  for (;;) {
    if (!routed_) {
      if (const int sig = TakePendingSignal()) return sig;
    }
    const int ready = poll(watched, 2, routed_ ? kPipePollMillis : kFallbackPollMillis);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      wxLogSysError(wxT("select() failed."));
      return -1;
    }
    if (watched[1].revents != 0) {
      const int sig = daemon_signal_next();
      if (sig <= 0) {
        wxLogSysError(wxT("daemon_signal_next() failed."));
        return -1;
      }
      return sig;
    }
    if (watched[0].revents != 0) return 0;
  }
}

void WaitForStopSignal(SignalRoute& signals) {
  for (;;) {
    const int sig = signals.Wait();
    if (sig < 0) return;
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) {
      wxLogMessage(wxT("Received signal %i, Exiting..."), sig);
      return;
    }
    LogIgnoredSignal(sig);
  }
}

void LogIgnoredSignal(int sig) {
  wxLogWarning(wxT("Received signal %i but did nothing with it."), sig);
}

void CatchBrokenPipes() { SetHandler(SIGPIPE, &DoNothing); }
