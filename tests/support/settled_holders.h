// SettledPayloadCount: the number of held payload copies of a running core,
// read once transient holds are gone.
//
// While the core runs, its scheduler posts messages of its own (the settings
// document, throttling notices) whenever it likes; the dispatcher holds each
// one's copy for the length of its delivery. A count read at that moment is
// one too high for a reason no test is about. So the count is read again
// until it equals what the test expects, or until the timeout; a count that
// never settles is returned as it last stood, and the test's comparison fails.
#ifndef KORVID_TESTS_SUPPORT_SETTLED_HOLDERS_H_
#define KORVID_TESTS_SUPPORT_SETTLED_HOLDERS_H_

#include <stddef.h>

#include <chrono>
#include <thread>

#include "core/core.h"

inline size_t SettledPayloadCount(Core& core, size_t expected, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t count = core.Holders().PayloadCount();
    if (count == expected || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#endif  // KORVID_TESTS_SUPPORT_SETTLED_HOLDERS_H_
