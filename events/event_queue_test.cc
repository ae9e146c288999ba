#include "events/event_queue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

// Without memory for a block, the posts that claim its places are refused
// and the consumer skips it. Once memory is back, the next post moves the
// claims on to the next block and is taken, instead of the rest of the dead
// block being refused. (The block is normally installed from its
// predecessor's middle place, so both that and the poster's own attempt
// must fail.)
TEST(EventQueue, BlockWithoutMemoryIsSkippedAndTheNextPostIsTakenOnceMemoryIsBack) {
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
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Push(queue, Numbered(9999)), EventQueue::PushResult::kNoMemory) << i;
    }
  }
  // Two failures in a row hold the queue's own block allocations back for
  // 1 ms (events/allocation_backoff.h); ten times that is past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EventQueue::Held held;
  ASSERT_EQ(Push(queue, Numbered(kBlock), &held), EventQueue::PushResult::kQueued);
  EXPECT_EQ(held.bytes, (kBlock + 1) * kUnit);  // the refused records' bytes are not counted
  ASSERT_EQ(Push(queue, Numbered(kBlock + 1)), EventQueue::PushResult::kQueued);
  for (uint32_t i = 0; i < kBlock; ++i) ExpectPop(queue, i);
  ExpectPop(queue, kBlock);  // behind the skipped block
  ExpectPop(queue, kBlock + 1);
  EXPECT_EQ(queue.Front(), nullptr);
  EXPECT_FALSE(queue.Pending());
}

// The bound in records: the post that would go past it is refused and raises
// the full flag, which refuses every later post before it claims a place;
// the consumer lowers it when it publishes its position and finds room, and
// steps over the refused place. What it delivers has no gap.
TEST(EventQueue, BoundInRecordsRefusesUntilTheConsumerMakesRoom) {
  constexpr size_t kBound = 100;
  EventQueue queue;
  queue.SetBound({kBound, SIZE_MAX});
  queue.Open();
  uint32_t accepted = 0;
  auto fill = [&] {
    uint32_t now = 0;
    EventQueue::PushResult result;
    while ((result = Push(queue, Numbered(accepted))) == EventQueue::PushResult::kQueued) {
      ++accepted;
      ++now;
    }
    EXPECT_EQ(result, EventQueue::PushResult::kFull);
    return now;
  };
  EXPECT_EQ(fill(), kBound);
  EXPECT_TRUE(queue.Full());
  EXPECT_EQ(Push(queue, Numbered(9999)), EventQueue::PushResult::kFull);
  EXPECT_EQ(queue.HeldNow().events, kBound + 1);  // the refused place; the later post took none

  for (uint32_t i = 0; i < 63; ++i) ExpectPop(queue, i);
  EXPECT_TRUE(queue.Full());  // published only every 64 records
  ExpectPop(queue, 63);
  EXPECT_FALSE(queue.Full());
  // 37 places held (the refused one among them): 63 more fit.
  EXPECT_EQ(fill(), 63u);

  // Everything taken arrives in order; the two refused places are stepped over.
  for (uint32_t i = 64; i < accepted; ++i) ExpectPop(queue, i);
  EXPECT_EQ(queue.Front(), nullptr);
  EXPECT_FALSE(queue.Pending());
  ASSERT_TRUE(queue.PrepareToSleep());  // publishes: the flag comes down
  queue.Awake();
  EXPECT_FALSE(queue.Full());
  EXPECT_EQ(queue.HeldNow().events, 0u);
  EXPECT_EQ(Push(queue, Numbered(accepted)), EventQueue::PushResult::kQueued);
}

// The bound in bytes: a record too large for the room left is refused alone
// (the flag stays down while the queue is not nearly full), a refused post
// wakes a sleeping consumer, which steps over its place, and a refused
// post's bytes are not counted.
TEST(EventQueue, BoundInBytesRefusesARecordTooLargeForTheRoomLeft) {
  EventQueue queue;
  queue.SetBound({SIZE_MAX, 10 * kUnit});
  queue.Open();
  char payload[10 * kUnit] = {};
  ASSERT_TRUE(queue.PrepareToSleep());
  bool wake = false;
  EXPECT_EQ(queue.Push(Numbered(9999), payload, sizeof payload, nullptr, &wake),
            EventQueue::PushResult::kFull);
  EXPECT_TRUE(wake);
  queue.Awake();
  EXPECT_EQ(queue.Front(), nullptr);  // stepped over
  EXPECT_FALSE(queue.Pending());
  EXPECT_FALSE(queue.Full());

  for (uint32_t i = 0; i < 9; ++i) {
    ASSERT_EQ(Push(queue, Numbered(i)), EventQueue::PushResult::kQueued);
  }
  EXPECT_EQ(queue.Push(Numbered(9999), payload, kUnit, nullptr, &wake),
            EventQueue::PushResult::kFull);
  EXPECT_FALSE(queue.Full());
  EventQueue::Held held;
  ASSERT_EQ(Push(queue, Numbered(9), &held), EventQueue::PushResult::kQueued);
  EXPECT_EQ(held.bytes, 10 * kUnit);
  EXPECT_EQ(Push(queue, Numbered(9999)), EventQueue::PushResult::kFull);
  EXPECT_TRUE(queue.Full());  // nearly full without it: the flag is up
  for (uint32_t i = 0; i < 10; ++i) ExpectPop(queue, i);
  EXPECT_EQ(queue.Front(), nullptr);
  EXPECT_FALSE(queue.Pending());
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

// A poster held up between its claim and its record (here inside the heap,
// installing its block) keeps the consumer waiting for that place; the
// consumer's wait yields and then sleeps instead of spinning, and ends once
// the record is written.
TEST(EventQueue, WaitingForAPosterThatIsHeldUpTakesLittleProcessorTime) {
  EventQueue queue;
  {
    // No block installed ahead: the first poster allocates its own.
    alloc_fault::ScopedFailure noMemory;
    queue.Open();
  }
  std::thread poster([&] {
    alloc_fault::ScopedStall stall;
    EXPECT_EQ(Push(queue, Numbered(0)), EventQueue::PushResult::kQueued);
  });
  while (alloc_fault::Stalled() == 0) std::this_thread::yield();
  ASSERT_TRUE(queue.Pending());
  ASSERT_EQ(queue.Front(), nullptr);

  std::atomic<bool> waiting{false};
  double cpuSeconds = 0, wallSeconds = 0;
  std::thread consumer([&] {
    const auto threadCpu = [] {
      struct timespec t;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double cpu = threadCpu();
    const auto wall = std::chrono::steady_clock::now();
    waiting.store(true);
    const EventRecord* record = queue.WaitFront();
    cpuSeconds = threadCpu() - cpu;
    wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(SameFields(*record, Numbered(0)));
  });
  while (!waiting.load()) std::this_thread::yield();
  // The stall is the stimulus, not a synchronisation: the consumer waits
  // for as long as it lasts, however loaded the machine is.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  alloc_fault::ReleaseStalls();
  poster.join();
  consumer.join();
  EXPECT_GE(wallSeconds, 0.4);
  // A spinning wait takes all of a processor: 0.4 s here. Waking at most
  // every millisecond for a look takes a few hundredths of that.
  EXPECT_LT(cpuSeconds, 0.1 * wallSeconds) << "cpu " << cpuSeconds << " s in " << wallSeconds;
  queue.Pop();
}

// Starts the claim word in the middle of the last block before the
// position's wrap (2^30), with no memory for that block when the window
// opens, on a ring of 4 entries. The dead block must free its entry
// although the window opened in its middle: its places before the opening
// were never looked at, and the move past it, across the wrap, skips the
// rest. Then the post that comes round to that entry, 4 blocks on, gets
// its place instead of waiting for ever. Run in a child with an alarm, so
// that a post that waits for ever fails the test instead of hanging it.
void CrossTheWrapPastADeadBlockOpenedInTheMiddle() {
  alarm(30);
  constexpr uint32_t kRing = 4;
  constexpr uint64_t kWrap = uint64_t{1} << 30;
  EventQueue queue(kRing);
  queue.SetStartForTest(kWrap - kBlock + 100);
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  {
    alloc_fault::ScopedFailure noMemory;
    queue.Open();
    check(Push(queue, Numbered(9999)) == EventQueue::PushResult::kNoMemory, "dead block refuses");
  }
  // Past the block allocations' backoff after two failures (1 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint32_t pushed = 0, popped = 0;
  // Five blocks' worth, across the wrap and round the ring once more, the
  // consumer a few records behind, so that each entry is used and freed.
  while (pushed < (kRing + 1) * kBlock) {
    if (Push(queue, Numbered(pushed)) != EventQueue::PushResult::kQueued) {
      check(false, "a post after the dead block was refused");
      break;
    }
    ++pushed;
    while (pushed - popped > 8) {
      const EventRecord* front = queue.Front();
      if (front == nullptr || !SameFields(*front, Numbered(popped))) {
        check(false, "records out of order");
        pushed = popped = (kRing + 1) * kBlock;
        break;
      }
      queue.Pop();
      ++popped;
    }
  }
  while (const EventRecord* front = queue.Front()) {
    check(SameFields(*front, Numbered(popped)), "records out of order at the end");
    queue.Pop();
    ++popped;
  }
  check(popped == pushed && !queue.Pending(), "everything taken");
  fprintf(stderr, "crossed the wrap with %d failures\n", failures);
  exit(failures == 0 ? 0 : 1);
}

TEST(EventQueueDeathTest, DeadBlockOpenedInTheMiddleFreesItsEntryAcrossTheWrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CrossTheWrapPastADeadBlockOpenedInTheMiddle(), testing::ExitedWithCode(0),
              "crossed the wrap with 0 failures");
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
