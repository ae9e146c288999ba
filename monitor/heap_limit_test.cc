#include "monitor/heap_limit.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kGiB = 1ull << 30;

TEST(HeapLimit, FollowsRamAndMachine) {
  struct Case {
    bool sysinfoOk;
    uint64_t ram;
    bool unameOk;
    const char* machine;
    uint32_t limit;
  } cases[] = {
      {true, 1 * kGiB, true, "x86_64", 0x40000000u},      // small RAM: the RAM itself
      {true, 1 * kGiB + 7, true, "i686", 0x40000007u},    // to the byte
      {true, 2 * kGiB, true, "x86_64", 0x80000000u},      // exactly 2 GiB
      {true, 5 * kGiB / 2, true, "x86_64", 0x80000000u},  // 2.5 GiB
      {true, 3 * kGiB, true, "x86_64", 0x80000000u},      // exactly 3 GiB is not more
      {true, 3 * kGiB + 1, true, "x86_64", 0xC0000000u},  // just over 3 GiB
      {true, 4 * kGiB, true, "x86_64", 0xC0000000u},
      {true, 4 * kGiB, true, "i686", 0x80000000u},
      {true, 4 * kGiB, true, "x86_64 ", 0x80000000u},  // the machine must match exactly
      {true, 64 * kGiB, true, "aarch64", 0x80000000u},
      {false, 4 * kGiB, true, "x86_64", 0x80000000u},  // sysinfo failed
      {true, 4 * kGiB, false, "x86_64", 0x80000000u},  // uname failed
      {false, 1 * kGiB, true, "x86_64", 0x80000000u},  // failure wins over small RAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ram " << c.ram << " machine '" << c.machine << "' sysinfo "
                                    << c.sysinfoOk << " uname " << c.unameOk);
    EXPECT_EQ(HeapLimit(c.sysinfoOk, c.ram, c.unameOk, c.machine), c.limit);
  }
}

}  // namespace
