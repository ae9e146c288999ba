// The plugin interface: match keys, the match rule and the record layouts
// that plugins are built against.
#include "core/plugin_interface.h"

#include <stddef.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

TEST(MatchKey, BothPathsMoveTheTopByte) {
  struct Case {
    uint32_t code, queued, broadcast;
  };
  const Case cases[] = {
      {0x1000002, 0x2000002, 0x800002},  // the core's text message
      {0x1000010, 0x2000010, 0x800010},  // the core's XML message
      {0x80000001, 0x1, 0x40000001},     // code bit 31 is dropped on the queued path
      {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
      {0xFF000000, 0xFE000000, 0x7F800000},
      {0x01800000, 0x02800000, 0x00800000},  // broadcast key bit 23 = code bit 23 | bit 24
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
    EXPECT_EQ(KorvidQueuedKey(c.code), c.queued);
    EXPECT_EQ(KorvidBroadcastKey(c.code), c.broadcast);
    EXPECT_EQ(KorvidQueuedKey(c.code) & 0x01000000u, 0u);
    EXPECT_EQ(KorvidBroadcastKey(c.code) & 0x80000000u, 0u);
  }
}

TEST(MatchRule, ClassBitSelectsItsMask) {
  PluginInfo info;
  memset(&info, 0, sizeof info);
  info.masks[6] = 0x2000002;   // class 0x40
  info.masks[8] = 0xFFFFFFFF;  // class 0x400
  struct Case {
    uint32_t flags, key;
    int expected;
  };
  const Case cases[] = {
      {0x40, 0x2000002, 1},
      {0x40, 0x800002, 0},    // the broadcast key of the same code needs other bits
      {0x40, 0x2, 1},         // every key bit in the mask suffices
      {0x20, 0x2000002, 0},   // class 0x20's mask is 0
      {0x20, 0, 1},           // code 0 matches a mask of 0
      {0, 0, 0},              // no class bit, no match
      {0x100 | 0x800, 0, 0},  // routing flags are not class bits
      {0x400, 0x12345678, 1},
      {0x1 | 0x40, 0x2000002, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags << " key 0x" << c.key);
    EXPECT_EQ(KorvidMatches(&info, c.flags, c.key), c.expected);
  }
}

TEST(MatchRule, ClassBitsInMaskOrder) {
  const uint32_t bits[KORVID_CLASS_COUNT] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};
  for (int i = 0; i < KORVID_CLASS_COUNT; ++i) EXPECT_EQ(KorvidClassBit(i), bits[i]) << i;
  PluginInfo info;
  memset(&info, 0, sizeof info);
  info.masks[5] = 7;
  EXPECT_EQ(KorvidCloseKey(&info), 7u);
  EXPECT_EQ(offsetof(PluginInfo, masks[5]), 32u);
}

TEST(Layout, SizesOfTheRecords) {
  // The size words carry sizeof; these are the reference values on 32-bit
  // x86 and the natural layout of the same fields on x86_64.
  const bool ref = sizeof(void*) == 4;
  EXPECT_EQ(sizeof(EventRecord), ref ? 184u : 192u);
  EXPECT_EQ(sizeof(WriteRequest), ref ? 192u : 200u);
  EXPECT_EQ(sizeof(LoadParams), ref ? 16u : 24u);
  EXPECT_EQ(sizeof(ReadRequest), ref ? 28u : 40u);
  EXPECT_EQ(sizeof(IoctlRequest), ref ? 28u : 40u);
  EXPECT_EQ(sizeof(PluginInfo), 64u);
  EXPECT_EQ(sizeof(IoctlReply), 28u);
  EXPECT_EQ(sizeof(WriteReply), 24u);
  // The event block of a Write delivery is the EventRecord's, 8 bytes on.
  EXPECT_EQ(offsetof(WriteRequest, detail) + KORVID_DETAIL_SIZE, sizeof(WriteRequest));
  EXPECT_EQ(offsetof(EventRecord, detail) + KORVID_DETAIL_SIZE, sizeof(EventRecord));
}

}  // namespace
