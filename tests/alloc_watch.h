// AllocWatch: counts the heap blocks that the core's own code takes with
// malloc and gives back with free, for blocks whose size lies in a chosen
// range. The test binaries that use it link with --wrap=malloc,--wrap=free, so
// every malloc and free in the statically linked core (payload copies, call
// thread copies) passes through here; the C++ runtime's own allocations do not.
#ifndef KORVID_TESTS_ALLOC_WATCH_H_
#define KORVID_TESTS_ALLOC_WATCH_H_

#include <stddef.h>

class AllocWatch {
 public:
  // Watches blocks of minSize..maxSize bytes from now on. One watch at a time.
  AllocWatch(size_t minSize, size_t maxSize);
  ~AllocWatch();
  AllocWatch(const AllocWatch&) = delete;
  AllocWatch& operator=(const AllocWatch&) = delete;

  int Allocated() const;  // watched blocks taken so far
  int Freed() const;      // of those, given back
  int Live() const { return Allocated() - Freed(); }
  // Frees of a pointer that is not a live watched block while its size
  // class is watched are not counted; a block freed twice shows as a crash
  // or sanitizer report rather than here.
};

#endif  // KORVID_TESTS_ALLOC_WATCH_H_
