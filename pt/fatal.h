// The one fatal path of the runtime: a failing POSIX call inside a primitive
// is never returned to the caller; it reports a code and a message and ends
// the process with the code as exit status.
#ifndef KORVID_PT_FATAL_H_
#define KORVID_PT_FATAL_H_

namespace pt {

// Codes of the runtime's fatal errors (the exit status is the low 8 bits).
constexpr int kErrNoMemory = 0xC0005;         // "Not enough memory"
constexpr int kErrStringOverflow = 0xC0015;   // "String overflow"
constexpr int kErrThreadCreate = 0xC0028;     // "pthread_create() failed"
constexpr int kErrSemaphore = 0xC0029;        // semaphore, timed semaphore, trigger
constexpr int kErrWaitforSelf = 0xC002F;      // "Can not waitfor() on myself"
constexpr int kErrWaitforAutofree = 0xC0030;  // "Can not waitfor() on an autofree thread"

// Called with (code, message) before the process exits.
typedef void (*fatalhandler)(int code, const char* message);

// The standard handler: writes "\nInternal [%04x]: %s\n" to standard error
// with write(2) from a stack buffer; allocates nothing.
void standardfatalhandler(int code, const char* message);

// The process-wide handler; initially standardfatalhandler. May be null.
fatalhandler getfatalhandler();
void setfatalhandler(fatalhandler handler);

// Calls the handler, if set, then exits the process with code. Never returns.
[[noreturn]] void fatalerror(int code, const char* message);

}  // namespace pt

#endif  // KORVID_PT_FATAL_H_
