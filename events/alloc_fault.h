// Test seam: the events test binary links with --wrap=malloc,--wrap=calloc,
// so the bus's own allocations can be made to fail, or to wait, on purpose.
#ifndef KORVID_EVENTS_ALLOC_FAULT_H_
#define KORVID_EVENTS_ALLOC_FAULT_H_

namespace alloc_fault {

// While an instance lives, every malloc and calloc made from the wrapped
// objects on this thread returns null, after the first `allowed` succeed.
class ScopedFailure {
 public:
  explicit ScopedFailure(int allowed = 0);
  ~ScopedFailure();
  ScopedFailure(const ScopedFailure&) = delete;
  ScopedFailure& operator=(const ScopedFailure&) = delete;
};

// Allocations refused on this thread so far.
int Refused();

// While an instance lives, every malloc and calloc made from the wrapped
// objects on this thread waits (sleeping) until ReleaseStalls() is called,
// then goes ahead: a thread held up inside the heap.
class ScopedStall {
 public:
  ScopedStall();
  ~ScopedStall();
  ScopedStall(const ScopedStall&) = delete;
  ScopedStall& operator=(const ScopedStall&) = delete;
};
// Any thread: how many allocations wait in a stall now.
int Stalled();
// Any thread: lets every stalled allocation go ahead, and every later one
// pass without waiting, until the next ScopedStall is made.
void ReleaseStalls();

}  // namespace alloc_fault

#endif  // KORVID_EVENTS_ALLOC_FAULT_H_
