#include "pt/solo_counter.h"

#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sums across the carry into the high word (the 32-bit builds' second word).
TEST(SoloCounter, CountsPastTwoToTheThirtyTwo) {
  struct Case {
    std::vector<uint32_t> adds;
    uint64_t total;
  };
  const Case cases[] = {
      {{}, 0},
      {{1, 2, 3}, 6},
      {{0xFFFFFFFFu, 1}, uint64_t{1} << 32},
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 2}, uint64_t{2} << 32},
      {{0x80000000u, 0x80000000u, 0x80000000u}, uint64_t{3} << 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    pt::SoloCounter counter;
    for (uint32_t n : c.adds) counter.Add(n);
    EXPECT_EQ(c.total, counter.Read());
  }
}

// A reader beside the writer never sees the count go back, also while the
// writer carries into the high word again and again.
TEST(SoloCounter, AReaderNeverSeesTheCountGoBack) {
  pt::SoloCounter counter;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) counter.Add(0x40000001u);  // a carry every few adds
    done.store(true);
  });
  uint64_t last = 0;
  bool back = false;
  while (!done.load()) {
    const uint64_t now = counter.Read();
    back = back || now < last;
    last = now;
  }
  writer.join();
  EXPECT_FALSE(back);
  EXPECT_EQ(uint64_t{200000} * 0x40000001u, counter.Read());
}

}  // namespace
