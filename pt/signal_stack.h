// pt::signal_stack: an alternate stack for the signal handlers of the calling
// thread, for the life of the object, so that a handler still runs when the
// thread has run out of its own stack (the crash report, app/crash_handler.h,
// is installed with SA_ONSTACK).
//
// The object is meant to be a local of a thread's outermost function: its
// bytes then sit at the top of the thread's own stack, as far as they can be
// from the guard page that an overflow runs into at the bottom, and cost no
// allocation. Nothing else uses those bytes while the object lives; the
// destructor switches the alternate stack off again before they are freed.
// One per thread at a time.
#ifndef KORVID_PT_SIGNAL_STACK_H_
#define KORVID_PT_SIGNAL_STACK_H_

#include <signal.h>
#include <stddef.h>

namespace pt {

class signal_stack {
 public:
  // Room for the kernel's signal frame (with the largest register state of
  // current x86 processors, some 11 KiB) and the crash report's own frames.
  static constexpr size_t kBytes = 32 * 1024;

  signal_stack();
  ~signal_stack();
  signal_stack(const signal_stack&) = delete;
  signal_stack& operator=(const signal_stack&) = delete;

  // False when the system refused the stack (the thread then has none).
  bool installed() const { return installed_; }

 private:
  alignas(16) char bytes_[kBytes];
  bool installed_ = false;
};

}  // namespace pt

#endif  // KORVID_PT_SIGNAL_STACK_H_
