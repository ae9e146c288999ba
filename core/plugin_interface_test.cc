// The plugin interface: match keys, the match rule, the record layouts that
// plugins are built against, and the helpers that fill and post records.
#include "core/plugin_interface.h"

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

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

// The callback has no context: posts land in one process-wide list.
std::vector<EventRecord> g_posted;
int32_t g_answer = KORVID_POST_OK;
int Record(EventRecord* event, EventReply* reply) {
  EXPECT_EQ(reply->size, sizeof(EventReply));
  EXPECT_EQ(reply->version, KORVID_RECORD_VERSION);
  g_posted.push_back(*event);
  reply->result = g_answer;
  return 0;
}

class PostHelpers : public testing::Test {
 protected:
  void SetUp() override {
    g_posted.clear();
    g_answer = KORVID_POST_OK;
  }
  // The one post made, with its head and detail checked.
  const EventRecord& Only() {
    EXPECT_EQ(g_posted.size(), 1u);
    if (g_posted.empty()) g_posted.push_back(EventRecord{});
    const EventRecord& e = g_posted.back();
    EXPECT_EQ(e.size, sizeof(EventRecord));
    EXPECT_EQ(e.version, KORVID_RECORD_VERSION);
    for (uint8_t byte : e.detail) EXPECT_EQ(byte, 0);
    return e;
  }
};

TEST_F(PostHelpers, EachPathGetsItsRecord) {
  static const char kText[] = "hello";
  uint32_t frame = 42;
  struct Case {
    const char* name;
    int32_t (*post)(uint32_t* frame);
    uint32_t length, source, handle, flags, code;
    const void* payload;  // the caller's own bytes: the helpers copy nothing
  };
  const Case cases[] = {
      {"queued",
       [](uint32_t* f) {
         return KorvidPostQueued(Record, 0x7001, KORVID_CLASS_02, 0x2000001, f, sizeof *f, 9);
       },
       4, 0x7001, 9, KORVID_CLASS_02, 0x2000001, &frame},
      {"text without its terminator",
       [](uint32_t*) {
         return KorvidPostText(Record, 0x7001, KORVID_CLASS_40, KORVID_CODE_TEXT, kText);
       },
       5, 0x7001, 0, KORVID_CLASS_40, KORVID_CODE_TEXT, kText},
      {"empty text", [](uint32_t*) { return KorvidPostText(Record, 0x7001, 0x40, 2, ""); }, 0,
       0x7001, 0, 0x40, 2, ""},
      {"release", [](uint32_t* f) { return KorvidPostRelease(Record, 0x7001, f); }, 0, 0x7001, 0,
       KORVID_RELEASE_REQUEST, 0, &frame},
      {"broadcast with a handle",
       [](uint32_t* f) {
         return KorvidPostBroadcast(Record, KORVID_CLASS_08, 0x3000000, f, sizeof *f, 0x7001);
       },
       4, 0, 0x7001, KORVID_CLASS_08, 0x3000000, &frame},
      {"block", [](uint32_t*) { return KorvidPostBlock(Record, 7); }, 0, 0, 7, KORVID_BLOCK_REQUEST,
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_posted.clear();
    EXPECT_EQ(c.post(&frame), KORVID_POST_OK);
    const EventRecord& e = Only();
    EXPECT_EQ(e.length, c.length);
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.handle, c.handle);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(static_cast<const void*>(e.payload), c.payload);
  }
}

TEST_F(PostHelpers, ReturnTheResultAndRefuseWithoutACallback) {
  g_answer = KORVID_POST_THROTTLED;
  EXPECT_EQ(KorvidPostText(Record, 1, KORVID_CLASS_01, 0x1000000, "frame"), KORVID_POST_THROTTLED);
  EXPECT_EQ(KorvidPostBlock(nullptr, 7), KORVID_POST_REFUSED);
  EXPECT_EQ(g_posted.size(), 1u);

  EventRecord event;
  memset(&event, 0xA5, sizeof event);
  KorvidInitEvent(&event, 3, KORVID_CLASS_04, 5);
  KorvidSetPayload(&event, nullptr, 10);  // no payload, no length
  EXPECT_EQ(event.payload, nullptr);
  EXPECT_EQ(event.length, 0u);
  EXPECT_EQ(event.handle, 0u);
}

TEST(SubscribeHelpers, MasksTakeTheCodeOnItsOwnPathOnly) {
  const uint32_t code = 0x02000001;  // the two keys differ
  PluginInfo info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(KorvidSubscribeQueued(&info, KORVID_CLASS_02, code), 1);
  EXPECT_EQ(KorvidSubscribeBroadcast(&info, KORVID_CLASS_08 | KORVID_CLASS_400, code), 2);
  EXPECT_EQ(KorvidSubscribeQueued(&info, KORVID_ROUTE_OTHERS, code), 0);  // not a class bit

  EXPECT_TRUE(KorvidMatches(&info, KORVID_CLASS_02, KorvidQueuedKey(code)));
  EXPECT_FALSE(KorvidMatches(&info, KORVID_CLASS_02, KorvidBroadcastKey(code)));
  EXPECT_TRUE(KorvidMatches(&info, KORVID_CLASS_400, KorvidBroadcastKey(code)));
  EXPECT_FALSE(KorvidMatches(&info, KORVID_CLASS_400, KorvidQueuedKey(code)));
  EXPECT_FALSE(KorvidMatches(&info, KORVID_CLASS_01, KorvidQueuedKey(code)));
  // The natural mistake, a mask holding the code itself, matches neither path.
  PluginInfo wrong;
  memset(&wrong, 0, sizeof wrong);
  wrong.masks[1] = code;
  EXPECT_FALSE(KorvidMatches(&wrong, KORVID_CLASS_02, KorvidQueuedKey(code)));
  EXPECT_FALSE(KorvidMatches(&wrong, KORVID_CLASS_02, KorvidBroadcastKey(code)));
}

TEST(SubscribeHelpers, ClassIndexOfEachBit) {
  for (int i = 0; i < KORVID_CLASS_COUNT; ++i) EXPECT_EQ(KorvidClassIndex(KorvidClassBit(i)), i);
  for (uint32_t bad : {0u, 0x3u, 0x100u, 0x200u, 0x800u, 0x80000000u}) {
    EXPECT_EQ(KorvidClassIndex(bad), -1) << std::hex << bad;
  }
}

TEST(ReadHelpers, StartupReadIsAnyCallWithoutHandleOrPayload) {
  char byte = 0;
  struct Case {
    uint32_t length;
    void* payload;
    uint32_t handle;
    int startup;
  };
  const Case cases[] = {
      {0, nullptr, 0, 1},  // the start-up call, or a broadcast without handle and payload
      {0, nullptr, 7, 0},
      {1, &byte, 0, 0},
  };
  for (const Case& c : cases) {
    ReadRequest request;
    memset(&request, 0, sizeof request);
    request.length = c.length;
    request.payload = c.payload;
    request.handle = c.handle;
    EXPECT_EQ(KorvidIsStartupRead(&request), c.startup) << c.length << " " << c.handle;
  }
}

}  // namespace
