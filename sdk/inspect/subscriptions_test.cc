// The codes a mask takes, said as code bits, against the match rule itself.
#include "sdk/inspect/subscriptions.h"

#include <random>

#include <gtest/gtest.h>

#include "plugin_interface.h"

namespace korvid {
namespace {

// Checks CodeBits against KorvidMatches, which works on keys: for a given mask and code, the bit
// test and the match on the code's key must agree on both paths.
TEST(Subscriptions, CodeBitsAgreeWithTheMatchRule) {
  // A fixed seed repeats the same masks and codes, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<uint32_t> masks = {0,
                                 0xFFFFFFFFu,
                                 0x01000000u,
                                 0x00800000u,
                                 0x80000000u,
                                 KorvidQueuedKey(0x02000001u),
                                 KorvidBroadcastKey(0x02000001u)};
  for (int i = 0; i < 40; ++i) masks.push_back(random() & random());  // sparse ones too
  for (uint32_t mask : masks) {
    PluginInfo info{};
    // Index 0 is the mask that KORVID_CLASS_01 selects in the calls below; the two have to name
    // the same class.
    info.masks[0] = mask;
    for (int n = 0; n < 2000; ++n) {
      // Codes close to the mask's bits, so that both outcomes occur.
      uint32_t code = n % 2 ? random() : (random() & (mask | mask << 1 | mask >> 1));
      SCOPED_TRACE(testing::Message() << std::hex << "mask 0x" << mask << " code 0x" << code);
      EXPECT_EQ((code & ~CodeBits(mask, Path::kQueued)) == 0,
                KorvidMatches(&info, KORVID_CLASS_01, KorvidQueuedKey(code)) != 0);
      EXPECT_EQ((code & ~CodeBits(mask, Path::kBroadcast)) == 0,
                KorvidMatches(&info, KORVID_CLASS_01, KorvidBroadcastKey(code)) != 0);
    }
  }
}

// Covers each form of wording. Mask 0x80000000 reads like mask 0 on the broadcast path, since its
// only bit admits nothing there. Mask 0x0000FFFF has sixteen bits, too many to list, so the count
// 65536 is given.
TEST(Subscriptions, DescribedInWords) {
  struct Case {
    uint32_t mask;
    Path path;
    const char* words;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, Path::kQueued, "every code"},
      {0xFFFFFFFFu, Path::kBroadcast, "every code"},
      {0x7FFFFFFFu, Path::kBroadcast, "every code"},  // mask bit 31 admits nothing there
      {0, Path::kBroadcast, "code 0 only"},
      {0, Path::kQueued, "codes 0x00000000 and 0x80000000 (key 0)"},
      {0x80000000u, Path::kBroadcast, "code 0 only"},
      {KorvidQueuedKey(KORVID_CODE_TEXT), Path::kQueued,
       "codes 0x00000000, 0x00000002, 0x01000000 and 0x01000002, and each of them with bit 31 "
       "set"},
      {KorvidBroadcastKey(0x02000002u), Path::kBroadcast,
       "codes 0x00000000, 0x00000002, 0x02000000 and 0x02000002"},
      {0x00800000u, Path::kBroadcast,
       "codes 0x00000000, 0x00800000, 0x01000000 and 0x01800000"},  // bits 23 and 24 share one
      {0x0000FFFFu, Path::kBroadcast, "the 65536 codes made of the bits 0x0000ffff, 0 included"},
  };
  // The whole text is compared, so a change of wording in DescribeCodes has to be made here too.
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeCodes(c.mask, c.path), c.words)
        << std::hex << c.mask << (c.path == Path::kQueued ? " queued" : " broadcast");
  }
}

}  // namespace
}  // namespace korvid
