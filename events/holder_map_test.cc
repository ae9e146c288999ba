#include "events/holder_map.h"

#include <stdint.h>

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/plugin_interface.h"
#include "events/alloc_fault.h"

namespace {

void* P(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

TEST(HolderMap, ReleaseRemovesEveryPairOfThatHolder) {
  HolderMap map;
  ASSERT_TRUE(map.AddHolder(P(1), 7));
  ASSERT_TRUE(map.AddHolder(P(1), 7));  // the same pair twice
  ASSERT_TRUE(map.AddHolder(P(1), 8));
  ASSERT_TRUE(map.AddHolder(P(2), 7));
  EXPECT_EQ(2u, map.PayloadCount());

  EXPECT_FALSE(map.ReleaseHolder(P(1), 7));  // 8 still holds P(1)
  EXPECT_FALSE(map.Holds(P(1), 7));
  EXPECT_FALSE(map.ReleaseHolder(P(1), 7));  // nothing left to remove
  EXPECT_FALSE(map.ReleaseHolder(P(1), 9));  // never added
  EXPECT_TRUE(map.Holds(P(1), 8));
  EXPECT_TRUE(map.ReleaseHolder(P(1), 8));   // the last one
  EXPECT_FALSE(map.ReleaseHolder(P(1), 8));  // a second release changes nothing
  EXPECT_TRUE(map.Holds(P(2), 7));
  EXPECT_EQ(1u, map.PayloadCount());
}

TEST(HolderMap, NullPayloadDoesNothing) {
  HolderMap map;
  EXPECT_TRUE(map.AddHolder(nullptr, 7));
  EXPECT_EQ(0u, map.PayloadCount());
  EXPECT_FALSE(map.ReleaseHolder(nullptr, 7));
}

// Random operations on many payloads (past the initial table) with many
// holders each (past the inline list), checked against the plain multimap
// the bus is defined by. The combined steps of the dispatcher (AddHolders,
// HandOver, ReleaseHolders, the lists) must equal their single steps.
TEST(HolderMap, MatchesReferenceMultimap) {
  HolderMap map;
  std::multimap<void*, uint32_t> reference;
  const auto add = [&reference](void* payload, uint32_t holder) {
    reference.emplace(payload, holder);
  };
  const auto release = [&reference](void* payload, uint32_t holder) {
    bool removed = false;
    auto range = reference.equal_range(payload);
    for (auto it = range.first; it != range.second;) {
      if (it->second == holder) {
        it = reference.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    return removed;
  };
  std::mt19937 random(12345);
  for (int step = 0; step < 200000; ++step) {
    void* payload = P(1 + random() % 300);
    const uint32_t holder = random() % 20;
    const uint32_t other = random() % 20;
    const uint32_t list[3] = {holder, other, static_cast<uint32_t>(random() % 20)};
    switch (random() % 7) {
      case 5:
        ASSERT_TRUE(map.AddHolderList(payload, list, 3));
        for (uint32_t h : list) add(payload, h);
        break;
      case 6: {
        bool removed = false;
        for (uint32_t h : list) removed = release(payload, h) || removed;
        const bool expected = removed && reference.count(payload) == 0;
        ASSERT_EQ(expected, map.ReleaseHolderList(payload, list, 3)) << "step " << step;
        break;
      }
      case 4:
        ASSERT_TRUE(map.AddHolders(payload, holder, other));
        add(payload, holder);
        add(payload, other);
        break;
      case 0:
        ASSERT_TRUE(map.AddHolder(payload, holder));
        add(payload, holder);
        break;
      case 1: {
        const bool expected = release(payload, holder) && reference.count(payload) == 0;
        ASSERT_EQ(expected, map.ReleaseHolder(payload, holder)) << "step " << step;
        break;
      }
      case 2:
        ASSERT_TRUE(map.HandOver(payload, holder, other));
        release(payload, holder);
        add(payload, other);
        break;
      default: {
        const bool first = release(payload, holder);
        const bool second = release(payload, other);
        const bool expected = (first || second) && reference.count(payload) == 0;
        ASSERT_EQ(expected, map.ReleaseHolders(payload, holder, other)) << "step " << step;
        break;
      }
    }
    if (step % 1000 == 0) {
      size_t payloads = 0;
      for (auto it = reference.begin(); it != reference.end();
           it = reference.upper_bound(it->first)) {
        ++payloads;
      }
      ASSERT_EQ(payloads, map.PayloadCount()) << "step " << step;
    }
  }
  for (const auto& pair : reference) EXPECT_TRUE(map.Holds(pair.first, pair.second));
}

TEST(HolderMap, NoMemoryRecordsNothingAndKeepsTheRest) {
  HolderMap map;
  const uint32_t kInline = HolderMap::kInlineHolders;
  for (uint32_t h = 0; h < kInline; ++h) ASSERT_TRUE(map.AddHolder(P(1), h));
  {
    // One more holder needs a heap list.
    alloc_fault::ScopedFailure noMemory;
    EXPECT_FALSE(map.AddHolder(P(1), kInline));
  }
  EXPECT_FALSE(map.Holds(P(1), kInline));
  for (uint32_t h = 0; h < kInline; ++h) EXPECT_TRUE(map.Holds(P(1), h));
  {
    // Both or neither: the first pair is already there, the second needs
    // memory, and the existing pair survives the failure.
    alloc_fault::ScopedFailure noMemory;
    EXPECT_FALSE(map.AddHolders(P(1), 0, kInline));
    EXPECT_FALSE(map.Holds(P(1), kInline));
    EXPECT_TRUE(map.Holds(P(1), 0));
    // A new first pair is taken back when the second cannot be recorded.
    ASSERT_FALSE(map.ReleaseHolder(P(1), 0));  // others still hold P(1)
    EXPECT_FALSE(map.AddHolders(P(1), 0, kInline));
    EXPECT_FALSE(map.Holds(P(1), 0));
  }
  {
    // The list form: a pair already there stays, new ones are taken back.
    alloc_fault::ScopedFailure noMemory;
    const uint32_t list[] = {1, 0, kInline, kInline + 1};
    EXPECT_FALSE(map.AddHolderList(P(1), list, 4));
    EXPECT_TRUE(map.Holds(P(1), 1));
    for (uint32_t h : {0u, kInline, kInline + 1}) EXPECT_FALSE(map.Holds(P(1), h)) << h;
  }
  ASSERT_TRUE(map.AddHolder(P(1), 0));
  ASSERT_TRUE(map.AddHolder(P(1), kInline));

  // A full table that cannot grow refuses a new payload, never corrupts.
  {
    alloc_fault::ScopedFailure noMemory;
    uintptr_t n = 2;
    while (map.AddHolder(P(n), 1)) ++n;
    EXPECT_EQ(HolderMap::kInitialSlots - 1, map.PayloadCount());
    EXPECT_TRUE(map.AddHolder(P(2), 2));  // existing payloads still take holders
  }
  for (uintptr_t n = 2; n < HolderMap::kInitialSlots; ++n) {
    EXPECT_TRUE(map.ReleaseHolder(P(n), 1) == (n != 2)) << n;
  }
  EXPECT_TRUE(map.ReleaseHolder(P(2), 2));
  EXPECT_EQ(1u, map.PayloadCount());
}

// The dispatcher's calls: a holder that lets go during its own call keeps
// nothing, and the mark that says so does not outlive the round of tickets
// (a machine word, so they come round after 2^31 calls on the 32-bit build):
// the same ticket a round later belongs to another call, whose keep counts.
TEST(HolderMap, AReleaseDuringACallCountsForThatCallOnly) {
  HolderMap map;
  uintptr_t ticket = map.EnterCall(P(1), 7);
  EXPECT_FALSE(map.Release(P(1), 7));
  EXPECT_EQ(map.KeepAfterCall(P(1), 7, ticket, true), HolderMap::Kept::kReleasedInCall);
  EXPECT_FALSE(map.Holds(P(1), 7));
  ticket = map.EnterCall(P(1), 7);
  EXPECT_EQ(map.KeepAfterCall(P(1), 7, ticket, true), HolderMap::Kept::kRecorded);
  EXPECT_TRUE(map.Holds(P(1), 7));
  EXPECT_FALSE(map.ReleaseHolder(P(1), 7));  // the core's hold, recorded beside it, remains
  EXPECT_TRUE(map.ReleaseHolder(P(1), KORVID_CORE_ID));

  // The last ticket of a round: released during the call, which keeps
  // nothing (so no KeepAfterCall), then the round ends.
  const uintptr_t lastOfRound = ~uintptr_t{0} - 1;
  map.SetLastTicketForTest(lastOfRound - 2);
  ASSERT_EQ(map.EnterCall(P(2), 7), lastOfRound);
  EXPECT_FALSE(map.Release(P(2), 7));
  EXPECT_EQ(map.EnterCall(P(3), 8), 0u);
  // A round later (without making its calls), the same ticket again.
  map.SetLastTicketForTest(lastOfRound - 2);
  ticket = map.EnterCall(P(2), 7);
  ASSERT_EQ(ticket, lastOfRound);
  EXPECT_EQ(map.KeepAfterCall(P(2), 7, ticket, true), HolderMap::Kept::kRecorded);
  EXPECT_TRUE(map.Holds(P(2), 7));
}

}  // namespace
