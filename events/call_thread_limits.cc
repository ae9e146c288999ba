/*
 * Reads the kernel's and the user's limits on threads and derives from them how many call threads
 * may exist. A limit that cannot be read stays 0, which the cap calculation skips.
 */
#include "events/call_thread_limits.h"

#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

uint64_t ReadNumber(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long long value = 0;
  if (fscanf(file, "%llu", &value) != 1) value = 0;
  fclose(file);
  return value;
}

}  // namespace

ThreadLimits ReadThreadLimits() {
  ThreadLimits limits;
  limits.pidMax = ReadNumber("/proc/sys/kernel/pid_max");
  limits.threadsMax = ReadNumber("/proc/sys/kernel/threads-max");
  struct rlimit processes;
  if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    limits.userProcesses = processes.rlim_cur;
  }
  return limits;
}

uint32_t CallThreadCap(uint32_t buildCap, const ThreadLimits& limits) {
  uint64_t cap = buildCap;
  if (limits.pidMax != 0) cap = std::min(cap, limits.pidMax / 16);
  if (limits.threadsMax != 0) cap = std::min(cap, limits.threadsMax / 16);
  if (limits.userProcesses != 0) cap = std::min(cap, limits.userProcesses / 2);
  // The floor comes last and so wins: 10 user processes give 5, raised to 16. The cast loses
  // nothing, as cap starts from a 32-bit value and is only lowered.
  return static_cast<uint32_t>(std::max<uint64_t>(cap, kCallThreadMinCap));
}
