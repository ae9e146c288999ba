// The heap limit of memory throttling: the allocated-heap size, in bytes,
// above which memory counts as low. Worked out once when the scheduler starts.
#ifndef KORVID_MONITOR_HEAP_LIMIT_H_
#define KORVID_MONITOR_HEAP_LIMIT_H_

#include <stdint.h>

#include <string>

constexpr uint32_t kHeapLimitDefault = 0x80000000u;  // 2 GiB
constexpr uint32_t kHeapLimitLarge = 0xC0000000u;    // 3 GiB

// At most 2 GiB; 3 GiB on an "x86_64" kernel with more than 3 GiB of RAM;
// the RAM itself, to the byte, when there are at most 2 GiB of it.
//   sysinfoOk, totalRam  what sysinfo() gave (totalram x mem_unit)
//   unameOk, machine     what uname() gave
// Either call failing gives 2 GiB.
uint32_t HeapLimit(bool sysinfoOk, uint64_t totalRam, bool unameOk, const std::string& machine);

#endif  // KORVID_MONITOR_HEAP_LIMIT_H_
