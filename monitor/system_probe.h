// SystemProbe: the one seam between the monitor and the machine, so that the
// clock, the heap reading and the memory size can be set by a test.
#ifndef KORVID_MONITOR_SYSTEM_PROBE_H_
#define KORVID_MONITOR_SYSTEM_PROBE_H_

#include <stdint.h>

#include <string>

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // Wall-clock seconds since the epoch, as time(NULL), in 64 bits in every
  // build: a 32-bit time_t ends in January 2038.
  virtual int64_t Now() = 0;
  // Bytes the process has allocated on its heap; false when there is no
  // reading (builds without tcmalloc).
  virtual bool AllocatedBytes(uint64_t* bytes) = 0;
  // Total RAM in bytes (sysinfo: totalram x mem_unit, as a 64-bit product);
  // false when sysinfo() fails.
  virtual bool TotalRam(uint64_t* bytes) = 0;
  // uname()'s machine field; false when uname() fails.
  virtual bool Machine(std::string* machine) = 0;
  // Gives the heap's free memory back to the system (tcmalloc's
  // ReleaseFreeMemory); *bytes gets how much went back. False when the
  // allocator cannot (builds without tcmalloc), as by default.
  virtual bool ReleaseFreeHeap(uint64_t* bytes) {
    (void)bytes;
    return false;
  }
};

// The real machine: time(), tcmalloc's "generic.current_allocated_bytes" and
// ReleaseFreeMemory(), sysinfo(), uname(). Shared, stateless, safe from any
// thread.
SystemProbe& RealSystemProbe();

#endif  // KORVID_MONITOR_SYSTEM_PROBE_H_
