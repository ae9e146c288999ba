#include "app/crash_handler.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include <libdaemon/dfork.h>

#include "app/stderr_log.h"
#include "core/call_in_progress.h"
#include "core/plugin_call_mark.h"
#include "core/plugin_code_map.h"
#include "core/plugin_entry.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kPathBytes = 512;
constexpr size_t kIdentBytes = 64;
// How long the dispatcher must stay in one plugin call, while the handler of
// a signal sent from outside watches, to be reported as stalled there. A
// delivery takes microseconds; a supervisor kills the core when one has
// lasted its whole watchdog interval (seconds).
constexpr long kStallProbeMillis = 200;
constexpr long kStallProbeStepMillis = 10;

// Written on the main thread before the core starts (or, for the report
// descriptor, swapped atomically), read by the handler on any thread.
std::atomic<int> reportFd{-1};
std::atomic<bool> reportToJournal{false};
char syslogIdent[kIdentBytes];
std::atomic<bool> syslogOn{false};
char pidFile[kPathBytes];
std::atomic<bool> pidFileOn{false};
// The local time's offset from UTC when the handler was configured: the
// handler cannot read the time zone itself.
std::atomic<long> utcOffsetSeconds{0};

// The process that installed the handler. A child that a plugin forks
// (without exec) inherits the handler and everything here: the service's
// report descriptor, log identity, PID file and start pipe, none of them its
// own.
std::atomic<pid_t> owner{0};
// The dispatcher's call record (Core::DispatcherCall()), or null; set on the
// main thread while the core exists.
std::atomic<const CallInProgress*> dispatcherCall{nullptr};

// 0: no start status owed (not daemon mode, or sent); 1: owed.
std::atomic<int> startStatusOwed{0};
// The thread that is reporting, 0 while none is.
std::atomic<pid_t> reporter{0};

// The main thread's alternate signal stack.
alignas(16) char alternateStack[64 * 1024];

// A line built without allocating.
class Line {
 public:
  Line(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ > 0) buffer_[0] = '\0';
  }
  Line& Add(const char* text) {
    while (*text != '\0' && used_ + 1 < size_) buffer_[used_++] = *text++;
    if (size_ > 0) buffer_[used_] = '\0';
    return *this;
  }
  // Decimal, at least `width` digits (zero-padded) or space-padded to width.
  Line& Number(long value, int width = 0, char pad = '0') {
    const bool negative = value < 0;
    if (negative) Add("-");
    return Digits(
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value), 10,
        width, pad);
  }
  Line& Unsigned(unsigned long value) { return Digits(value, 10, 0, '0'); }
  // "0x" and eight hexadecimal digits.
  Line& Hex32(uint32_t value) { return Add("0x").Digits(value, 16, 8, '0'); }
  size_t Length() const { return used_; }
  const char* Text() const { return buffer_; }

 private:
  Line& Digits(unsigned long magnitude, unsigned base, int width, char pad) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0 && n < 23);
    for (int i = n; i < width; ++i) Add(pad == '0' ? "0" : " ");
    char one[2] = {0, 0};
    while (n > 0) {
      one[0] = digits[--n];
      Add(one);
    }
    return *this;
  }

  char* const buffer_;
  const size_t size_;
  size_t used_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

uintptr_t InstructionAddress(const void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  (void)uc;
  return 0;
#endif
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long days, int* month, int* day) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long dayOfEra = days - era * 146097;
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
}

// One datagram as syslog() would send it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
void SendToSyslog(const char* text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long local = static_cast<long>(time(nullptr)) + utcOffsetSeconds.load();
  long days = local / 86400;
  long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int month = 1, day = 1;
  CivilFromDays(days, &month, &day);

  char buffer[1024];
  Line datagram(buffer, sizeof buffer);
  datagram.Add("<").Number(LOG_DAEMON | LOG_CRIT).Add(">").Add(kMonths[month - 1]).Add(" ");
  datagram.Number(day, 2, ' ').Add(" ").Number(seconds / 3600, 2).Add(":");
  datagram.Number(seconds / 60 % 60, 2).Add(":").Number(seconds % 60, 2).Add(" ");
  datagram.Add(syslogIdent).Add("[").Number(getpid()).Add("]: ").Add(text);

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  sendto(fd, datagram.Text(), datagram.Length(), MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
}

// The default action, at once: the signal is blocked while its handler
// runs, so the raised one is taken as the handler returns.
void TakeDefaultAction(int sig) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  raise(sig);
}

// "plugin NAME during its CALL call", NAME found by the entry point's address.
void AddPluginCall(Line& line, const void* entry, const char* call) {
  const char* name = PluginAtAddress(reinterpret_cast<uintptr_t>(entry));
  line.Add("plugin ").Add(name != nullptr ? name : "(unknown)").Add(" during its ");
  line.Add(call).Add(" call");
}

// " (event 0x02000001 from 0x00002001, handle 8194, 12 bytes)".
void AddEvent(Line& line, const EventRecord& event) {
  line.Add(" (event ").Hex32(event.code).Add(" from ").Hex32(event.source);
  line.Add(", handle ").Unsigned(event.handle).Add(", ").Unsigned(event.length);
  line.Add(event.length == 1 ? " byte)" : " bytes)");
}

// The line for a crash by sig at instruction address pc on the calling
// thread, NUL-terminated and cut to size.
void FormatCrashLine(int sig, uintptr_t pc, char* buffer, size_t size) {
  Line line(buffer, size);
  line.Add("Crash: signal ").Number(sig).Add(" (").Add(SignalName(sig)).Add(") in ");
  const PluginCallRecord* call = CurrentPluginCall();
  if (call != nullptr && call->entry == nullptr) {
    line.Add("plugin ").Add(call->subject.file).Add(" while the dynamic loader ").Add(call->call);
  } else if (call != nullptr) {
    AddPluginCall(line, call->entry, call->call);
    if (call->subject.event != nullptr) AddEvent(line, *call->subject.event);
  } else if (const char* name = PluginAtAddress(pc)) {
    line.Add("plugin ").Add(name).Add(" on a thread of its own");
  } else {
    line.Add("the core");
  }
}

// A signal that another process sent (kill, sigqueue, tgkill), as opposed to
// a fault of this process or one it raised itself (abort, raise).
bool SentByAnother(const siginfo_t* info) {
  return info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
}

// The entry point behind a call name of the dispatcher's record.
const void* EntryOfCall(const PluginEntry& row, const char* call) {
  if (strcmp(call, "Write") == 0) return reinterpret_cast<const void*>(row.Write);
  if (strcmp(call, "IOCTL") == 0) return reinterpret_cast<const void*>(row.IOCTL);
  return nullptr;
}

// The plugin call the dispatcher is stuck in: the same call throughout
// kStallProbeMillis. False when it is between calls, moves on meanwhile, or
// is the thread this handler interrupted (which cannot move on while it
// looks).
bool DispatcherStalled(CallInProgress::Seen* stalled) {
  const CallInProgress* record = dispatcherCall.load();
  if (record == nullptr || record->Writer() == static_cast<pid_t>(syscall(SYS_gettid))) {
    return false;
  }
  CallInProgress::Seen first;
  if (!record->Look(&first) || first.row == nullptr) return false;
  for (long waited = 0; waited < kStallProbeMillis; waited += kStallProbeStepMillis) {
    const timespec step = {0, kStallProbeStepMillis * 1000 * 1000};
    nanosleep(&step, nullptr);
    CallInProgress::Seen now;
    if (!record->Look(&now) || now.row == nullptr || now.seq != first.seq) return false;
  }
  *stalled = first;
  return true;
}

// The line for sig sent by another process: "killed by signal 6 (SIGABRT)
// sent by PID 1", and where the dispatcher is stalled, in which call.
void FormatKillLine(int sig, pid_t sender, char* buffer, size_t size) {
  Line line(buffer, size);
  line.Add("killed by signal ").Number(sig).Add(" (").Add(SignalName(sig)).Add(") sent by PID ");
  line.Number(sender);
  CallInProgress::Seen stalled;
  if (DispatcherStalled(&stalled)) {
    // Rows stay allocated until the core is destroyed, and the record is
    // withdrawn before that.
    line.Add(" while the dispatcher was stalled in ");
    AddPluginCall(line, EntryOfCall(*stalled.row, stalled.call), stalled.call);
  }
}

void Report(int sig, const siginfo_t* info, uintptr_t pc) {
  char buffer[768];
  if (SentByAnother(info)) {
    FormatKillLine(sig, info->si_pid, buffer, sizeof buffer);
  } else {
    FormatCrashLine(sig, pc, buffer, sizeof buffer);
  }
  const int fd = reportFd.load();
  if (fd >= 0) {
    char line[sizeof buffer + 8];
    Line out(line, sizeof line);
    if (reportToJournal.load()) out.Add("<").Number(LOG_CRIT).Add(">");
    out.Add(buffer).Add("\n");
    WriteText(fd, out.Text(), out.Length());
  }
  if (syslogOn.load()) SendToSyslog(buffer);
  // The foreground is waiting, so the write to its pipe succeeds and
  // libdaemon reports nothing itself.
  if (ClaimStartStatus()) daemon_retval_send(128 + sig);
  if (pidFileOn.load()) unlink(pidFile);
}

void HandleCrash(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (getpid() != owner.load()) {
    // A forked child: it dies of the signal as though no handler were set,
    // and leaves the service's files and pipes alone.
    TakeDefaultAction(sig);
    errno = savedErrno;
    return;
  }
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t none = 0;
  if (!reporter.compare_exchange_strong(none, self)) {
    if (none != self) {
      // Another thread reports and then ends the process; should it not,
      // this thread does after a while.
      for (int i = 0; i < 100; ++i) {
        const timespec step = {0, 50L * 1000 * 1000};
        nanosleep(&step, nullptr);
      }
    }
    TakeDefaultAction(sig);
    errno = savedErrno;
    return;
  }
  Report(sig, info, InstructionAddress(context));
  TakeDefaultAction(sig);
  errno = savedErrno;
}

void CopyText(char* to, size_t size, const char* from) {
  size_t i = 0;
  for (; from[i] != '\0' && i + 1 < size; ++i) to[i] = from[i];
  to[i] = '\0';
}

void NoteUtcOffset() {
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) utcOffsetSeconds.store(local.tm_gmtoff);
}

}  // namespace

void InstallCrashHandler() {
  owner.store(getpid());
  NoteUtcOffset();
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &HandleCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kCrashSignals) sigaction(sig, &action, nullptr);
}

void SetCrashDispatcher(const CallInProgress* record) { dispatcherCall.store(record); }

void SetCrashReportFd(int fd, bool journal) {
  reportToJournal.store(journal);
  reportFd.store(fd);
}

void SetCrashSyslogIdent(const char* ident) {
  syslogOn.store(false);
  if (ident == nullptr) return;
  NoteUtcOffset();
  CopyText(syslogIdent, sizeof syslogIdent, ident);
  syslogOn.store(true);
}

void SetCrashPidFile(const char* path) {
  pidFileOn.store(false);
  if (path == nullptr) return;
  CopyText(pidFile, sizeof pidFile, path);
  pidFileOn.store(true);
}

void OweStartStatus() { startStatusOwed.store(1); }

bool ClaimStartStatus() { return startStatusOwed.exchange(0) == 1; }
