/*
 * Points the calling thread's alternate signal stack at the object's own bytes, and disables it on
 * destruction.
 */
#include "pt/signal_stack.h"

#include <string.h>

namespace pt {

signal_stack::signal_stack() {
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = bytes_;
  stack.ss_size = sizeof bytes_;
  installed_ = sigaltstack(&stack, nullptr) == 0;
}

signal_stack::~signal_stack() {
  // After a refused sigaltstack() nothing changed, so there is nothing to disable.
  if (!installed_) return;
  stack_t off;
  memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

}  // namespace pt
