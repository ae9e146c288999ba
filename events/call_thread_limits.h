// How big the core's call threads are and how many of them run at once.
//
// Every Read call and post-load IOCTL call runs on a call thread with a stack
// of kCallThreadStackBytes. At most CallThreadCap() broadcast Read calls are
// in flight in the process, and at most CallThreadShare() of them in one
// plugin; a broadcast call beyond either is not made. (The start-up Read call
// and the post-load IOCTL call, one of each per plugin, are not counted:
// they always get a thread.) Both are chosen per build from what the process
// and the machine can hold:
//
//   32-bit  the 4 GiB address space is the limit: with a 3 GiB heap (the
//           throttling limit) a 32-bit process still has room for about 4,000
//           threads of 256 KiB. 1,024 of them take 260 MiB with their guard
//           pages, which leaves the heap room to reach the throttling limit.
//   64-bit  the address space is no limit; thread ids are. The machine's PIDs
//           (kernel.pid_max) are shared by every process on it, so the core
//           takes at most a sixteenth of them, and of kernel.threads-max, and
//           half of the user's RLIMIT_NPROC: 2,048 with the usual 32,768 PIDs.
//
// Both caps are far above what a server needs (a call in flight per stream
// and a start-up call per plugin: a few hundred at most).
//
// The share keeps one plugin whose Read calls do not return (a stream whose
// consumer never lets go, a plugin that answers its own broadcasts) from
// taking the calls of every other: it takes an eighth of the cap at most, so
// it takes eight such plugins to fill it.
#ifndef KORVID_EVENTS_CALL_THREAD_LIMITS_H_
#define KORVID_EVENTS_CALL_THREAD_LIMITS_H_

#include <stddef.h>
#include <stdint.h>

constexpr bool kCallThreads32Bit = sizeof(void*) == 4;

// The stack of every call thread. A plugin's Read may use 192 KiB of it in
// either build: the core's frames and the thread's TLS take a few KiB, the
// crash handler's alternate stack 32 KiB (pt/signal_stack.h), and 64-bit
// code needs more stack than 32-bit code.
constexpr size_t kCallThreadStackBytes = (kCallThreads32Bit ? 256 : 512) * size_t{1024};

// The most calls in flight that the build allows, before the machine's limits.
constexpr uint32_t kCallThreadBuildCap = kCallThreads32Bit ? 1024 : 2048;
// The fewest, however small the machine's limits are.
constexpr uint32_t kCallThreadMinCap = 16;

// The machine's limits on threads; 0 where unknown or unlimited.
struct ThreadLimits {
  uint64_t pidMax = 0;         // /proc/sys/kernel/pid_max
  uint64_t threadsMax = 0;     // /proc/sys/kernel/threads-max
  uint64_t userProcesses = 0;  // RLIMIT_NPROC (soft)
};

// Reads the limits of this machine and process.
ThreadLimits ReadThreadLimits();

// buildCap, lowered to a sixteenth of pidMax and of threadsMax and to half of
// userProcesses, and never below kCallThreadMinCap.
uint32_t CallThreadCap(uint32_t buildCap, const ThreadLimits& limits);

// The broadcast Read calls one plugin may have in flight under a cap: an
// eighth of it (256 natively, 128 in the 32-bit build), at least 1.
constexpr uint32_t kCallThreadShareParts = 8;
constexpr uint32_t CallThreadShare(uint32_t cap) {
  return cap / kCallThreadShareParts != 0 ? cap / kCallThreadShareParts : 1;
}

#endif  // KORVID_EVENTS_CALL_THREAD_LIMITS_H_
