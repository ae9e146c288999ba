// Helpers shared by the pt tests: a joinable thread that runs a function, the
// monotonic clock the timed tests measure with, and the expected text of a
// fatal error.
#ifndef KORVID_PT_TEST_SUPPORT_H_
#define KORVID_PT_TEST_SUPPORT_H_

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "pt/thread.h"

namespace pt_test {

// Upper bounds of timed checks allow this much scheduling delay: sanitizer
// builds on a loaded machine are slow, and only the lower bounds are exact.
constexpr int64_t kSlackMs = 1000;
// How long a check that nothing happens watches for it. A slow machine can
// only make such a check miss a fault, never fail a correct build.
constexpr int kQuietMs = 150;
// A bound for waits that a passing run ends by a post long before: it only
// turns a fault that loses a wake-up into a failure rather than a hang.
constexpr int kLongMs = 5000;

// Nanoseconds on CLOCK_MONOTONIC.
inline int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// An anchored regular expression that matches exactly text.
inline std::string Exactly(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

// What the standard fatal handler writes for a code (in hex) and a message.
inline std::string FatalReport(const char* hex, const char* message) {
  return Exactly(std::string("\nInternal [") + hex + "]: " + message + "\n");
}

// Nanoseconds of CPU time used by the calling thread.
inline int64_t ThreadCpuNs() {
  timespec used;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

// A joinable thread that runs body once; started by the constructor, joined
// by the destructor.
class Runner : public pt::thread {
 public:
  explicit Runner(std::function<void()> body) : pt::thread(false), body_(std::move(body)) {
    start();
  }
  ~Runner() override { waitfor(); }

 protected:
  void execute() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace pt_test

#endif  // KORVID_PT_TEST_SUPPORT_H_
