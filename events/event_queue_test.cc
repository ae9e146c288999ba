#include "events/event_queue.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/alloc_fault.h"

namespace {

constexpr uint32_t kBlock = EventQueue::kBlockRecords;
constexpr size_t kUnit = (sizeof(EventRecord) + 7) / 8 * 8;  // a record without payload

EventRecord Numbered(uint32_t n, uint32_t producer = 0) {
  EventRecord record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.source = producer;
  record.code = n;
  record.detail[0] = static_cast<uint8_t>(n);
  record.detail[KORVID_DETAIL_SIZE - 1] = static_cast<uint8_t>(n >> 8);
  return record;
}

EventQueue::PushResult Push(EventQueue& queue, const EventRecord& record,
                            EventQueue::Held* held = nullptr, bool* wake = nullptr) {
  bool ignored = false;
  return queue.Push(record, record.payload, record.length, held, wake != nullptr ? wake : &ignored);
}

// Every field alike (the padding of 64-bit builds is the queue's own).
bool SameFields(const EventRecord& a, const EventRecord& b) {
  return a.size == b.size && a.version == b.version && a.length == b.length &&
         a.payload == b.payload && a.source == b.source && a.handle == b.handle &&
         a.flags == b.flags && a.code == b.code && memcmp(a.detail, b.detail, sizeof a.detail) == 0;
}

// Pops one record and checks that it is the n-th pushed, every field intact.
void ExpectPop(EventQueue& queue, uint32_t n) {
  const EventRecord* front = queue.Front();
  ASSERT_NE(front, nullptr) << "record " << n;
  ASSERT_TRUE(SameFields(*front, Numbered(n))) << "record " << n;
  queue.Pop();
}

TEST(EventQueue, FirstInFirstOutAcrossBlocks) {
  // Interleave pushes and pops so that posters and the consumer cross block
  // borders at different times, and the queue empties and refills between.
  EventQueue queue;
  queue.Open();
  uint32_t pushed = 0, popped = 0;
  const uint32_t rounds[][2] = {{1, 1},
                                {kBlock + 3, kBlock},
                                {2 * kBlock, kBlock + 1},
                                {5, kBlock + 7},
                                {3 * kBlock, 3 * kBlock}};
  for (const auto& round : rounds) {
    for (uint32_t i = 0; i < round[0]; ++i) {
      EventQueue::Held held;
      ASSERT_EQ(Push(queue, Numbered(pushed++), &held), EventQueue::PushResult::kQueued);
      ASSERT_EQ(held.events, pushed - popped);
      ASSERT_EQ(held.bytes, (pushed - popped) * kUnit);
    }
    for (uint32_t i = 0; i < round[1]; ++i) ExpectPop(queue, popped++);
    queue.PublishConsumed();
  }
  EXPECT_EQ(queue.Front(), nullptr);
  EXPECT_FALSE(queue.Pending());
}

// Payload and length are replaced while copying, and a payload's bytes count
// in what the queue holds.
TEST(EventQueue, PushReplacesPayloadAndCountsItsBytes) {
  EventQueue queue;
  queue.Open();
  EventRecord record = Numbered(9);
  record.length = 77;
  record.payload = &record;
  int copy = 0;
  EventQueue::Held held;
  bool wake = true;
  ASSERT_EQ(queue.Push(record, &copy, 100, &held, &wake), EventQueue::PushResult::kQueued);
  EXPECT_FALSE(wake);  // the consumer is not asleep
  EXPECT_EQ(held.bytes, (sizeof(EventRecord) + 100 + 7) / 8 * 8);
  const EventRecord* front = queue.Front();
  ASSERT_NE(front, nullptr);
  record.payload = &copy;
  record.length = 100;
  EXPECT_TRUE(SameFields(*front, record));
}

// Posters claiming at once each see at least their own record in what the
// queue holds, and no claim's bytes are lost: 32-bit builds count them on a
// counter of their own, apart from the claim.
TEST(EventQueue, HeldFiguresCountEveryConcurrentPost) {
  constexpr uint32_t kPosters = 4;
  constexpr uint32_t kEach = 2 * kBlock + 5;
  constexpr uint32_t kLength = 40;  // bytes counted per post, beside the record
  constexpr size_t kUnitWithPayload = (sizeof(EventRecord) + kLength + 7) / 8 * 8;
  EventQueue queue;
  queue.Open();
  std::vector<std::thread> posters;
  std::atomic<uint32_t> bad{0};
  for (uint32_t p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (uint32_t i = 0; i < kEach; ++i) {
        EventQueue::Held held;
        bool wake = false;
        EventRecord record = Numbered(i, p + 1);
        if (queue.Push(record, &record, kLength, &held, &wake) != EventQueue::PushResult::kQueued ||
            held.events < 1 || held.events > kPosters * kEach || held.bytes < kUnitWithPayload ||
            held.bytes > kPosters * kEach * kUnitWithPayload) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(bad.load(), 0u);
  // Nothing was popped: one more post sees every record and every byte.
  EventQueue::Held held;
  ASSERT_EQ(Push(queue, Numbered(0), &held), EventQueue::PushResult::kQueued);
  EXPECT_EQ(held.events, kPosters * kEach + 1);
  EXPECT_EQ(held.bytes, kPosters * kEach * kUnitWithPayload + kUnit);
  queue.Close();
  while (queue.WaitFront() != nullptr) queue.Pop();
}

// Before Open and from Close on, nothing is taken; Close leaves exactly what
// came before it, every record of it still to be taken.
TEST(EventQueue, WindowOpensOnceAndClosesBetweenTwoClaims) {
  EventQueue queue;
  EXPECT_EQ(Push(queue, Numbered(0)), EventQueue::PushResult::kClosed);
  EXPECT_EQ(Push(queue, Numbered(0)), EventQueue::PushResult::kClosed);
  queue.Open();
  EXPECT_FALSE(queue.Pending());  // what was refused is not waited for
  for (uint32_t i = 0; i < kBlock + 2; ++i) {
    ASSERT_EQ(Push(queue, Numbered(i)), EventQueue::PushResult::kQueued);
  }
  ExpectPop(queue, 0);
  EXPECT_EQ(queue.Close(), kBlock + 1);
  EXPECT_EQ(Push(queue, Numbered(9999)), EventQueue::PushResult::kClosed);
  EXPECT_FALSE(queue.Drained());
  for (uint32_t i = 1; i < kBlock + 2; ++i) ExpectPop(queue, i);
  EXPECT_TRUE(queue.Drained());
  EXPECT_EQ(queue.WaitFront(), nullptr);
  EXPECT_EQ(queue.Close(), 0u);  // closing again changes nothing
}

// Without memory for a block, every place of it is refused, also once memory
// is back; the consumer skips it and the next block works. (The block is
// normally installed from its predecessor's middle place, so both that and
// the poster's own attempt must fail.)
TEST(EventQueue, BlockWithoutMemoryIsRefusedWholeAndSkipped) {
  EventQueue queue;
  queue.Open();
  uint32_t pushed = 0;
  for (; pushed < kBlock / 2; ++pushed) {
    ASSERT_EQ(Push(queue, Numbered(pushed)), EventQueue::PushResult::kQueued);
  }
  {
    alloc_fault::ScopedFailure noMemory;
    for (; pushed < kBlock; ++pushed) {
      ASSERT_EQ(Push(queue, Numbered(pushed)), EventQueue::PushResult::kQueued);
    }
    EXPECT_EQ(Push(queue, Numbered(9999)), EventQueue::PushResult::kNoMemory);
  }
  for (uint32_t i = 1; i < kBlock; ++i) {
    ASSERT_EQ(Push(queue, Numbered(9999)), EventQueue::PushResult::kNoMemory) << i;
  }
  for (uint32_t i = 0; i < kBlock; ++i) ExpectPop(queue, i);
  EXPECT_EQ(queue.Front(), nullptr);  // skips the dead block; nothing after it yet
  EXPECT_FALSE(queue.Pending());
  // The drained block is the spare: the next block needs no allocation.
  EventQueue::Held held;
  ASSERT_EQ(Push(queue, Numbered(kBlock), &held), EventQueue::PushResult::kQueued);
  EXPECT_EQ(held.events, 1u);
  EXPECT_EQ(held.bytes, kUnit);  // the refused records' bytes are not counted
  ExpectPop(queue, kBlock);
}

TEST(EventQueue, DrainedBlockIsReusedWithoutAllocating) {
  EventQueue queue;
  queue.Open();
  for (uint32_t i = 0; i < 2 * kBlock; ++i) {
    ASSERT_EQ(Push(queue, Numbered(i)), EventQueue::PushResult::kQueued);
  }
  for (uint32_t i = 0; i < kBlock; ++i) ExpectPop(queue, i);
  // The drained block is the spare: the next block needs no malloc.
  alloc_fault::ScopedFailure noMemory;
  for (uint32_t i = 2 * kBlock; i < 3 * kBlock; ++i) {
    ASSERT_EQ(Push(queue, Numbered(i)), EventQueue::PushResult::kQueued);
  }
  for (uint32_t i = kBlock; i < 3 * kBlock; ++i) ExpectPop(queue, i);
}

TEST(EventQueue, PosterWakesAConsumerThatAnnouncedSleep) {
  EventQueue queue;
  queue.Open();
  ASSERT_TRUE(queue.PrepareToSleep());
  bool wake = false;
  ASSERT_EQ(Push(queue, Numbered(0), nullptr, &wake), EventQueue::PushResult::kQueued);
  EXPECT_TRUE(wake);
  queue.Awake();
  EXPECT_FALSE(queue.PrepareToSleep());  // something is pending: no sleep
  ExpectPop(queue, 0);
  ASSERT_EQ(Push(queue, Numbered(1), nullptr, &wake), EventQueue::PushResult::kQueued);
  EXPECT_FALSE(wake);
}

// The stop's wake-up: Wake ends a sleep with nothing queued, and one made
// while nobody announced a sleep leaves nothing behind for the next sleep.
TEST(EventQueue, WakeEndsASleepAndOnlyAnAnnouncedOne) {
  EventQueue queue;
  queue.Open();
  queue.Wake();
  std::atomic<bool> announced{false};
  std::atomic<bool> woken{false};
  std::thread consumer([&] {
    ASSERT_TRUE(queue.PrepareToSleep());
    announced.store(true);
    queue.Sleep();
    woken.store(true);
  });
  while (!announced.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woken.load());  // still asleep: the early Wake was not kept
  queue.Wake();
  consumer.join();
  EXPECT_TRUE(woken.load());
  // The waker cleared the announcement: the next poster has no one to wake.
  bool wake = true;
  ASSERT_EQ(Push(queue, Numbered(0), nullptr, &wake), EventQueue::PushResult::kQueued);
  EXPECT_FALSE(wake);
  ExpectPop(queue, 0);
}

// Posters on several threads against a consumer that sleeps on the queue
// whenever it finds nothing: every record arrives once, each poster's in its
// own order, no wake-up is lost (the test would hang), and the window closes
// between two claims while the posters still push.
TEST(EventQueue, ManyPostersOneSleepingConsumer) {
  constexpr uint32_t kPosters = 4;
  constexpr uint32_t kEach = 3 * kBlock + 17;
  EventQueue queue;
  queue.Open();
  std::atomic<uint32_t> refused{0};
  std::vector<std::thread> posters;
  for (uint32_t p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (uint32_t i = 0;; ++i) {
        bool wake = false;
        // Past kEach, each poster goes on until the window closes.
        const EventQueue::PushResult result = Push(queue, Numbered(i, p + 1), nullptr, &wake);
        if (result == EventQueue::PushResult::kClosed) {
          refused.fetch_add(1);
          return;
        }
        ASSERT_EQ(result, EventQueue::PushResult::kQueued);
        if (wake) queue.Wake();
      }
    });
  }
  std::vector<uint32_t> next(kPosters + 1, 0);
  uint32_t total = 0;
  auto take = [&](const EventRecord& record) {
    ASSERT_GE(record.source, 1u);
    ASSERT_LE(record.source, kPosters);
    ASSERT_EQ(record.code, next[record.source]++);
    ++total;
  };
  while (total < kPosters * kEach) {
    if (const EventRecord* record = queue.Front()) {
      take(*record);
      queue.Pop();
      continue;
    }
    if (!queue.PrepareToSleep()) continue;
    queue.Sleep();
  }
  const size_t left = queue.Close();
  size_t drained = 0;
  while (const EventRecord* record = queue.WaitFront()) {
    take(*record);
    queue.Pop();
    ++drained;
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(drained, left);
  EXPECT_EQ(refused.load(), kPosters);
  EXPECT_TRUE(queue.Drained());
}

}  // namespace
