#include "events/event_queue.h"

#include <string.h>

#include <gtest/gtest.h>

#include "events/alloc_fault.h"

namespace {

EventRecord Numbered(uint32_t n) {
  EventRecord record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.code = n;
  record.detail[0] = static_cast<uint8_t>(n);
  record.detail[KORVID_DETAIL_SIZE - 1] = static_cast<uint8_t>(n >> 8);
  return record;
}

// Pops one record and checks that it is the n-th pushed, every byte intact.
void ExpectPop(EventQueue& queue, uint32_t n) {
  EventRecord out;
  ASSERT_TRUE(queue.Pop(&out)) << "record " << n;
  const EventRecord expected = Numbered(n);
  ASSERT_EQ(0, memcmp(&out, &expected, sizeof out)) << "record " << n;
}

TEST(EventQueue, FirstInFirstOutAcrossBlocks) {
  // Interleave pushes and pops so the front and back cross block borders at
  // different times, and the queue empties and refills in between.
  EventQueue queue;
  const size_t kBlock = EventQueue::kBlockRecords;
  uint32_t pushed = 0, popped = 0;
  const size_t rounds[][2] = {{1, 1},
                              {kBlock + 3, kBlock},
                              {2 * kBlock, kBlock + 1},
                              {5, kBlock + 7},
                              {3 * kBlock, 3 * kBlock}};
  for (const auto& round : rounds) {
    for (size_t i = 0; i < round[0]; ++i) ASSERT_TRUE(queue.Push(Numbered(pushed++)));
    EXPECT_EQ(pushed - popped, queue.size());
    for (size_t i = 0; i < round[1]; ++i) ExpectPop(queue, popped++);
  }
  EXPECT_TRUE(queue.empty());
  EventRecord out;
  EXPECT_FALSE(queue.Pop(&out));
  // Usable again after running dry.
  ASSERT_TRUE(queue.Push(Numbered(pushed)));
  ExpectPop(queue, pushed);
}

// The dispatcher's way out: take the whole queue into a private one while
// posters go on pushing into the shared one; the records come out in post
// order, and the blocks pass back and forth without leaking.
TEST(EventQueue, SwapTakesEverythingInOrder) {
  EventQueue shared, taken;
  const size_t kBlock = EventQueue::kBlockRecords;
  uint32_t pushed = 0, popped = 0;
  for (size_t batch : {size_t{3}, kBlock + 5, size_t{0}, 2 * kBlock}) {
    for (size_t i = 0; i < batch; ++i) ASSERT_TRUE(shared.Push(Numbered(pushed++)));
    shared.Swap(taken);
    EXPECT_TRUE(shared.empty());
    ASSERT_EQ(batch, taken.size());
    // Pushed while the taken batch is delivered: belongs to the next one.
    ASSERT_TRUE(shared.Push(Numbered(pushed++)));
    while (const EventRecord* front = taken.Front()) {
      ASSERT_EQ(popped, front->code);
      ExpectPop(taken, popped++);
    }
    taken.Swap(shared);  // the next batch starts with the record pushed meanwhile
    ExpectPop(taken, popped++);
    EXPECT_TRUE(taken.empty());
  }
  EXPECT_EQ(pushed, popped);
}

// The posting path's push replaces payload and length while copying.
TEST(EventQueue, PushWithPayloadReplacesOnlyThoseFields) {
  EventQueue queue;
  EventRecord record = Numbered(9);
  record.length = 77;
  record.payload = &record;
  int copy = 0;
  ASSERT_TRUE(queue.Push(record, &copy, 4));
  EventRecord out;
  ASSERT_TRUE(queue.Pop(&out));
  EXPECT_EQ(static_cast<void*>(&copy), out.payload);
  EXPECT_EQ(4u, out.length);
  record.payload = &copy;
  record.length = 4;
  EXPECT_EQ(0, memcmp(&out, &record, sizeof out));
}

TEST(EventQueue, FailedGrowthLeavesQueueUnchanged) {
  EventQueue queue;
  const size_t kBlock = EventQueue::kBlockRecords;
  for (uint32_t i = 0; i < kBlock; ++i) ASSERT_TRUE(queue.Push(Numbered(i)));
  {
    // The back block is full: the next push needs a block and gets none.
    alloc_fault::ScopedFailure noMemory;
    EXPECT_FALSE(queue.Push(Numbered(9999)));
  }
  EXPECT_EQ(kBlock, queue.size());
  ASSERT_TRUE(queue.Push(Numbered(kBlock)));
  for (uint32_t i = 0; i <= kBlock; ++i) ExpectPop(queue, i);
  EXPECT_TRUE(queue.empty());
}

TEST(EventQueue, DrainedBlockIsReusedWithoutAllocating) {
  EventQueue queue;
  const size_t kBlock = EventQueue::kBlockRecords;
  for (uint32_t i = 0; i < 2 * kBlock; ++i) ASSERT_TRUE(queue.Push(Numbered(i)));
  for (uint32_t i = 0; i < kBlock; ++i) ExpectPop(queue, i);
  // The drained front block is the spare: the next growth needs no malloc.
  alloc_fault::ScopedFailure noMemory;
  for (uint32_t i = 2 * kBlock; i < 3 * kBlock; ++i) ASSERT_TRUE(queue.Push(Numbered(i)));
  for (uint32_t i = kBlock; i < 3 * kBlock; ++i) ExpectPop(queue, i);
}

}  // namespace
