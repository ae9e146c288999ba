// The signals of the run modes.
//
// SignalRoute hands the run modes' signals to libdaemon's signal pipe: the
// stop signals (SIGINT, SIGTERM, SIGQUIT), SIGHUP, and SIGUSR1, SIGUSR2 and
// SIGALRM, whose default action would end the process at once, with no
// stop (no plugin closed, no PID file removed). Its handler
// only writes the signal's number to the pipe, so it is safe on whichever
// thread the kernel picks: no thread blocks these signals, and a program that
// a plugin starts inherits neither a blocked mask nor an ignored disposition.
// The main thread reads the pipe in Wait(). When the pipe cannot be set up, a
// handler of our own records the signals instead, and Wait() looks at them
// every 100 ms. Either handler acts only in the process that routed the
// signals: in a child that a plugin forked without exec (which inherits
// handlers and pipe) it takes the signal's default action, so that the
// child's signals never reach the service.
#ifndef KORVID_APP_RUN_SIGNALS_H_
#define KORVID_APP_RUN_SIGNALS_H_

class SignalRoute {
 public:
  // Main thread. Routes the signals; see Routed().
  SignalRoute();
  // Undoes the routing: closes libdaemon's pipe, after which the signals are
  // dropped until the process ends (libdaemon leaves its handler in place);
  // in the fallback, the default actions again.
  ~SignalRoute();
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

  // False when libdaemon's pipe could not be set up (errno tells why, right
  // after construction) and the fallback handler is in use.
  bool Routed() const { return routed_; }

  // Main thread. Waits for the next routed signal and returns its number; or
  // returns 0 once fd (when not -1) is readable or closed; or -1 when the wait
  // failed, after logging the system error "select() failed." or
  // "daemon_signal_next() failed.".
  int Wait(int fd = -1);

 private:
  bool routed_ = false;
};

// Waits until a stop signal (SIGINT, SIGTERM, SIGQUIT) arrives or the wait
// fails, logging each signal: "Received signal %i, Exiting..." for a stop
// signal, the warning of LogIgnoredSignal (and waiting on) for any other.
// Main thread.
void WaitForStopSignal(SignalRoute& signals);

// The warning "Received signal %i but did nothing with it.". Main thread.
void LogIgnoredSignal(int sig);

// Catches SIGPIPE with a handler that does nothing: a write to a closed pipe
// or socket fails with EPIPE instead of ending the service, and a program
// started with exec gets the default action back (an ignored signal would
// stay ignored in it).
void CatchBrokenPipes();

#endif  // KORVID_APP_RUN_SIGNALS_H_
