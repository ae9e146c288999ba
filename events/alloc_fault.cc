/*
 * Stands in for malloc and calloc: a call first waits if its thread asked to stall, then is either
 * refused with null or passed on to the real allocator.
 */
#include "events/alloc_fault.h"

#include <stddef.h>
#include <time.h>

#include <atomic>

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
thread_local bool stalling = false;

std::atomic<int> stalled{0};
std::atomic<bool> stallsReleased{false};

// The allowance is used up first: after ScopedFailure(2), two calls go through and the third is
// refused and counted.
bool Refuse() {
  if (!failing) return false;
  if (allowance > 0) {
    --allowance;
    return false;
  }
  ++refused;
  return true;
}

void StallIfAsked() {
  if (!stalling || stallsReleased.load()) return;
  stalled.fetch_add(1);
  const struct timespec step = {0, 1000000};
  while (!stallsReleased.load()) nanosleep(&step, nullptr);
  stalled.fetch_sub(1);
}
}  // namespace

void* __wrap_malloc(size_t bytes) {
  StallIfAsked();
  return Refuse() ? nullptr : __real_malloc(bytes);
}
void* __wrap_calloc(size_t count, size_t bytes) {
  StallIfAsked();
  return Refuse() ? nullptr : __real_calloc(count, bytes);
}

namespace alloc_fault {
ScopedFailure::ScopedFailure(int allowed) {
  failing = true;
  allowance = allowed;
}
// The refused count is not reset here, so it adds up over successive scopes on a thread.
ScopedFailure::~ScopedFailure() { failing = false; }
int Refused() { return refused; }

ScopedStall::ScopedStall() {
  // An earlier ReleaseStalls() leaves this true, and the new stall would then hold nothing.
  stallsReleased.store(false);
  stalling = true;
}
ScopedStall::~ScopedStall() { stalling = false; }
int Stalled() { return stalled.load(); }
void ReleaseStalls() { stallsReleased.store(true); }
}  // namespace alloc_fault
