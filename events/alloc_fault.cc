/*
 * Counts down an allowance on the calling thread, then makes the wrapped malloc and calloc return
 * null until the ScopedFailure ends; otherwise requests go on to the real allocator.
 */
#include "events/alloc_fault.h"

#include <stddef.h>

extern "C" {
void* __real_malloc(size_t bytes);
void* __real_calloc(size_t count, size_t bytes);
void* __wrap_malloc(size_t bytes);
void* __wrap_calloc(size_t count, size_t bytes);
}

namespace {
// Per thread, so that other threads of the test binary are never affected.
thread_local bool failing = false;
thread_local int allowance = 0;
thread_local int refused = 0;

bool Refuse() {
  if (!failing) return false;
  if (allowance > 0) {
    --allowance;
    return false;
  }
  ++refused;
  return true;
}
}  // namespace

void* __wrap_malloc(size_t bytes) { return Refuse() ? nullptr : __real_malloc(bytes); }
void* __wrap_calloc(size_t count, size_t bytes) {
  return Refuse() ? nullptr : __real_calloc(count, bytes);
}

namespace alloc_fault {
ScopedFailure::ScopedFailure(int allowed) {
  failing = true;
  allowance = allowed;
}
// Leaves refused as it is: the count runs on across instances, so a test compares it before and
// after.
ScopedFailure::~ScopedFailure() { failing = false; }
int Refused() { return refused; }
}  // namespace alloc_fault
