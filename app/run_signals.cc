#include "app/run_signals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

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

constexpr int kRoutedCount = sizeof kRoutedSignals / sizeof kRoutedSignals[0];

// The process that routes the signals. A child that a plugin forks without
// exec inherits the handlers and libdaemon's pipe: its own signals (a worker
// stopped with SIGTERM) would reach the service's wait and stop the service.
// There the handlers below take the signal's default action instead.
std::atomic<pid_t> routingProcess{0};

// The default action, in a forked child: the signal is blocked while its
// handler runs, so the raised one is taken as the handler returns.
void TakeDefaultAction(int sig) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  raise(sig);
}

// libdaemon's handler of each routed signal (which writes the number to its
// pipe), as it installed it; set before ours replaces it.
std::atomic<void (*)(int)> pipeHandlers[kRoutedCount] = {};

void ForwardToPipe(int sig) {
  const int savedErrno = errno;
  if (getpid() != routingProcess.load()) {
    TakeDefaultAction(sig);
  } else {
    for (int i = 0; i < kRoutedCount; ++i) {
      if (kRoutedSignals[i] != sig) continue;
      if (void (*handler)(int) = pipeHandlers[i].load()) handler(sig);
    }
  }
  errno = savedErrno;
}

// Puts ForwardToPipe in front of the handler libdaemon installed, with its
// flags and mask.
void GuardPipeHandlers() {
  for (int i = 0; i < kRoutedCount; ++i) {
    struct sigaction action;
    if (sigaction(kRoutedSignals[i], nullptr, &action) != 0) continue;
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler == SIG_DFL ||
        action.sa_handler == SIG_IGN) {
      continue;
    }
    pipeHandlers[i].store(action.sa_handler);
    action.sa_handler = &ForwardToPipe;
    sigaction(kRoutedSignals[i], &action, nullptr);
  }
}

// Fallback: one bit per signal number received and not yet taken.
std::atomic<unsigned long> pendingSignals{0};

void RecordSignal(int sig) {
  if (getpid() != routingProcess.load()) {
    const int savedErrno = errno;
    TakeDefaultAction(sig);
    errno = savedErrno;
    return;
  }
  pendingSignals.fetch_or(1ul << sig);
}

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
  routingProcess.store(getpid());
  // libdaemon takes a list closed by 0.
  static_assert(kRoutedCount == 7, "the list below");
  const int* const s = kRoutedSignals;
  routed_ = daemon_signal_init(s[0], s[1], s[2], s[3], s[4], s[5], s[6], 0) >= 0;
  if (routed_) {
    GuardPipeHandlers();
    return;
  }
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
