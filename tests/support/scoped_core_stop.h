// ScopedCoreStop: stops a core when the scope ends, so that a test whose
// assertion returns early never destroys a running core (its threads would
// go on using a freed core and whatever the probes' hooks captured).
//
//   Gate gate;                      // what the hooks use comes first
//   Core core(box.Executable());
//   ScopedCoreStop stop(core, [&] { gate.Open(); });
//   ASSERT_TRUE(core.Start());
//   ...
//   stop.Stop();                    // where the test stops the core itself
//
// Declared after every local that the hooks use, it runs before those go. A
// hook that waits for the test (a gate, a latch) would hold up a stop that
// an early return leaves to the destructor: beforeStop, run only there, lets
// it go first. Stopping a core that never started, or whose start failed, is
// harmless.
#ifndef KORVID_TESTS_SUPPORT_SCOPED_CORE_STOP_H_
#define KORVID_TESTS_SUPPORT_SCOPED_CORE_STOP_H_

#include <functional>
#include <utility>

#include "core/core.h"

class ScopedCoreStop {
 public:
  explicit ScopedCoreStop(Core& core, std::function<void()> beforeStop = {})
      : core_(core), beforeStop_(std::move(beforeStop)) {}
  ~ScopedCoreStop() {
    if (stopped_) return;
    if (beforeStop_) beforeStop_();
    Stop();
  }
  ScopedCoreStop(const ScopedCoreStop&) = delete;
  ScopedCoreStop& operator=(const ScopedCoreStop&) = delete;

  // Stops the core once; later calls, and the destructor, do nothing.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    core_.Stop();
  }

 private:
  Core& core_;
  std::function<void()> beforeStop_;
  bool stopped_ = false;
};

#endif  // KORVID_TESTS_SUPPORT_SCOPED_CORE_STOP_H_
