/*
 * Picks the limit by ordered tests, failures first, so a failed reading's 0 never becomes the
 * limit.
 */
#include "monitor/heap_limit.h"

uint32_t HeapLimit(bool sysinfoOk, uint64_t totalRam, bool unameOk, const std::string& machine) {
  if (!sysinfoOk || !unameOk) return kHeapLimitDefault;
  if (totalRam > kHeapLimitLarge && machine == "x86_64") return kHeapLimitLarge;
  if (totalRam <= kHeapLimitDefault) return static_cast<uint32_t>(totalRam);
  return kHeapLimitDefault;
}
