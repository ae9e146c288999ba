// The crash report: a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// that says in one line what crashed, then lets the signal take its default
// action, so that a core dump is still written and the exit status still
// names the signal.
//
// The line names, in this order of preference:
//   - the plugin call in progress on the crashing thread (every call from a
//     thread of the core into a plugin is marked, core/plugin_call_mark.h),
//     with the event it delivers for Write, a routed IOCTL and a broadcast
//     Read:
//       "Crash: signal 11 (SIGSEGV) in plugin NAME during its Write call
//        (event 0x02000001 from 0x00002001, handle 8194, 12 bytes)"
//   - the plugin file the dynamic loader was opening or closing on that
//     thread (its initialisers and finalisers run then):
//       "Crash: signal 11 (SIGSEGV) in plugin NAME while the dynamic loader
//        opened it" (or "closed it")
//   - the plugin whose code holds the faulting instruction (a plugin's own
//     thread; core/plugin_code_map.h):
//       "Crash: signal 11 (SIGSEGV) in plugin NAME on a thread of its own"
//   - otherwise: "Crash: signal 11 (SIGSEGV) in the core"
//
// A signal that another process sent (si_code <= 0 and a sender other than
// this process: kill, a supervisor's watchdog) is no crash of this process,
// whichever thread the kernel gave it to:
//       "killed by signal 6 (SIGABRT) sent by PID 1"
// and, when the dispatcher stays in one plugin call for the 200 ms the
// handler watches it (the usual reason for such a kill), the line goes on
//       " while the dispatcher was stalled in plugin NAME during its Write call"
// A signal the process raised itself (abort(), raise()) is reported as a
// crash.
//
// The handler acts only in the process that installed it. In a child that a
// plugin forked without exec it takes the signal's default action at once:
// the child writes no line, sends no start status and removes no PID file.
//
// The handler then, with async-signal-safe calls only:
//   1. writes the line to the report descriptor, if one is set (after "<2>"
//      when that descriptor is the journal);
//   2. sends it to the system log, if a syslog identity is set (its own
//      datagram to /dev/log, facility daemon, priority crit);
//   3. sends the daemon's start status 128 + signal, if it is still owed, so
//      that the waiting foreground process exits at once;
//   4. removes the PID file, if one is set;
//   5. restores the default action and raises the signal again.
// A second thread that crashes meanwhile waits for the first to end the
// process; a crash inside the report itself ends it at once.
//
// Configuration: main thread, before the core starts (and, for the start
// status, whenever it is sent). The strings passed are copied.
#ifndef KORVID_APP_CRASH_HANDLER_H_
#define KORVID_APP_CRASH_HANDLER_H_

class CallInProgress;

// Installs the handler for the five signals, with an alternate stack for the
// calling (main) thread, so that a stack overflow there is reported too. The
// calling process is the one the handler acts in.
void InstallCrashHandler();

// The dispatcher's call record (Core::DispatcherCall()), which the line of a
// signal sent from outside looks at; null for none. Withdrawn before the
// core is destroyed.
void SetCrashDispatcher(const CallInProgress* record);

// The descriptor the line is written to; -1 for none. journal: the
// descriptor is a journal stream, which takes the priority as a prefix.
void SetCrashReportFd(int fd, bool journal);
// The syslog identity under which the line is also sent; null for none.
void SetCrashSyslogIdent(const char* ident);
// The PID file the report removes; null for none.
void SetCrashPidFile(const char* path);

// The daemon's start status, sent once: by the main thread when the start is
// decided, or by the crash report if it comes first. OweStartStatus() arms
// it; ClaimStartStatus() is true for exactly one caller after that, which
// must then send the status. Async-signal-safe.
void OweStartStatus();
bool ClaimStartStatus();

#endif  // KORVID_APP_CRASH_HANDLER_H_
