#include "events/call_thread_pool.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/plugin_entry.h"
#include "events/call_thread_limits.h"
#include "events/plugin_thread.h"
#include "pt/thread.h"
#include "pt/timedsem.h"

namespace {

// What the calls of a test saw; reached from the entry point through the
// request body.
struct Calls {
  std::mutex mu;
  std::vector<pthread_t> threads;  // guarded by mu
  bool hold = false;               // set before the calls start
  pt::timedsem released{0};        // posted once per held call
};

int Entry(void* request, void*) {
  Calls* calls;
  memcpy(&calls, request, sizeof calls);
  {
    std::lock_guard<std::mutex> lock(calls->mu);
    calls->threads.push_back(pthread_self());
  }
  if (calls->hold) calls->released.wait(-1);
  return 0;
}

// Starts one call on pool, as the core's start operations do: a broadcast
// call refused by the row's share is reported as at the cap.
CallThreadPool::Refusal Start(CallThreadPool& pool, PluginEntry& row, Calls* calls,
                              CallThreadPool::Kind kind = CallThreadPool::Kind::kBroadcast) {
  const bool broadcast = kind == CallThreadPool::Kind::kBroadcast;
  if (broadcast) {
    const CallGate::Entry entry = row.calls.EnterBroadcast(pool.Share());
    if (entry == CallGate::Entry::kShareTaken) return CallThreadPool::Refusal::kAtCap;
    EXPECT_EQ(entry, CallGate::Entry::kEntered);
  } else {
    EXPECT_TRUE(row.calls.Enter());
  }
  CallThreadPool::Refusal refusal;
  PluginThread* thread = pool.Take(kind, &refusal);
  if (thread == nullptr) {
    broadcast ? row.calls.LeaveBroadcast() : row.calls.Leave();
    return refusal;
  }
  PluginCall& call = thread->NextCall();
  memset(&call.request, 0, sizeof call.request);
  memset(&call.reply, 0, sizeof call.reply);
  call.request.operation = kOperationIoctl;
  memcpy(call.request.body.bytes, &calls, sizeof calls);
  call.row = &row;
  call.entry = &Entry;
  EXPECT_EQ(pool.Launch(thread), 0);
  return CallThreadPool::Refusal::kNone;
}

bool Within5s(const std::function<bool()>& done) {
  for (int waited = 0; waited < 5000; ++waited) {
    if (done()) return true;
    pt::msleep(1);
  }
  return done();
}

// Pools are never destroyed: their threads may still reach them.
TEST(CallThreadPool, NewThreadsOnlyUpToTheCapAndIdleOnesAreReused) {
  // A cap of 2 gives each row a share of 1: two rows fill it.
  static CallThreadPool* const made = new CallThreadPool(2, 60000);
  CallThreadPool& pool = *made;
  PluginEntry row, other;
  Calls calls;
  calls.hold = true;
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(Start(pool, other, &calls), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kAtCap);
  // A start-up or post-load call is outside the cap.
  EXPECT_EQ(Start(pool, row, &calls, CallThreadPool::Kind::kOnce), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(pool.InFlight(), 3u);
  EXPECT_EQ(pool.Broadcasts(), 2u);
  EXPECT_EQ(pool.Threads(), 3u);
  ASSERT_TRUE(Within5s([&] { return row.calls.InFlight() == 2 && other.calls.InFlight() == 1; }));
  EXPECT_EQ(row.calls.Broadcasts(), 1u);

  for (int i = 0; i < 3; ++i) calls.released.post();
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  EXPECT_EQ(pool.Broadcasts(), 0u);
  // Two idle now: the list holds the cap, and the thread beyond it ended.
  EXPECT_EQ(pool.Threads(), 2u);
  std::vector<pthread_t> first;
  {
    std::lock_guard<std::mutex> lock(calls.mu);
    first = calls.threads;
  }
  ASSERT_EQ(first.size(), 3u);
  EXPECT_FALSE(pthread_equal(first[0], first[1]));

  // Two more calls, one after the other: each goes to an idle thread.
  calls.hold = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Start(pool, i == 0 ? row : other, &calls), CallThreadPool::Refusal::kNone);
    ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  }
  EXPECT_EQ(pool.Threads(), 2u);
  std::lock_guard<std::mutex> lock(calls.mu);
  ASSERT_EQ(calls.threads.size(), 5u);
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_TRUE(pthread_equal(calls.threads[i], first[0]) ||
                pthread_equal(calls.threads[i], first[1]) ||
                pthread_equal(calls.threads[i], first[2]));
  }
  EXPECT_EQ(row.calls.InFlight() + other.calls.InFlight(), 0);
  EXPECT_EQ(row.calls.Broadcasts() + other.calls.Broadcasts(), 0u);
  pool.EndIdleThreads();
  EXPECT_EQ(pool.Threads(), 0u);
}

// A plugin's broadcast calls stop at its share; its other calls, and another
// plugin's broadcast calls, do not.
TEST(CallThreadPool, OneRowTakesNoMoreThanItsShare) {
  PluginEntry row, other;
  const uint32_t share = CallThreadShare(64);
  ASSERT_EQ(share, 8u);
  for (uint32_t i = 0; i < share; ++i) {
    ASSERT_EQ(row.calls.EnterBroadcast(share), CallGate::Entry::kEntered);
  }
  EXPECT_EQ(row.calls.EnterBroadcast(share), CallGate::Entry::kShareTaken);
  EXPECT_EQ(row.calls.Broadcasts(), share);
  EXPECT_TRUE(row.calls.Enter());
  EXPECT_EQ(other.calls.EnterBroadcast(share), CallGate::Entry::kEntered);
  row.calls.LeaveBroadcast();
  EXPECT_EQ(row.calls.EnterBroadcast(share), CallGate::Entry::kEntered);
  // A closed gate refuses both kinds, and counts nothing.
  other.calls.Close();
  EXPECT_EQ(other.calls.EnterBroadcast(share), CallGate::Entry::kClosed);
  EXPECT_FALSE(other.calls.Enter());
  other.calls.LeaveBroadcast();
  EXPECT_EQ(other.calls.InFlight(), 0);
  EXPECT_EQ(other.calls.Broadcasts(), 0u);
  EXPECT_EQ(CallThreadShare(16), 2u);
  EXPECT_EQ(CallThreadShare(7), 1u);
}

// A new call thread is the maker's child, not the starter's: a starter that
// blocks a signal does not hand that on. (Without a maker, the other tests
// here have their starters start the threads.)
TEST(CallThreadPool, NewThreadsDoNotTakeTheStartersSignalMask) {
  static CallThreadPool* const made = new CallThreadPool(4, 60000);
  CallThreadPool& pool = *made;
  pool.StartMaker();
  PluginEntry row;
  struct Seen {
    std::mutex mu;
    bool blocked = true;  // guarded by mu
    pt::timedsem called{0};
  } seen;
  std::thread starter([&] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    CallThreadPool::Refusal refusal;
    PluginThread* thread = pool.Take(CallThreadPool::Kind::kBroadcast, &refusal);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(row.calls.EnterBroadcast(pool.Share()), CallGate::Entry::kEntered);
    PluginCall& call = thread->NextCall();
    memset(&call.request, 0, sizeof call.request);
    memset(&call.reply, 0, sizeof call.reply);
    call.request.operation = kOperationIoctl;
    Seen* where = &seen;
    memcpy(call.request.body.bytes, &where, sizeof where);
    call.row = &row;
    call.entry = [](void* request, void*) {
      Seen* into;
      memcpy(&into, request, sizeof into);
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      {
        std::lock_guard<std::mutex> lock(into->mu);
        into->blocked = sigismember(&mask, SIGUSR1) == 1;
      }
      into->called.post();
      return 0;
    };
    EXPECT_EQ(pool.Launch(thread), 0);
  });
  starter.join();
  ASSERT_TRUE(seen.called.wait(5000));
  pool.StopMaker();
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_FALSE(seen.blocked);
}

TEST(CallThreadPool, IdleThreadsEndAfterTheIdleTime) {
  static CallThreadPool* const made = new CallThreadPool(4, 20);
  CallThreadPool& pool = *made;
  PluginEntry row;
  Calls calls;
  constexpr CallThreadPool::Kind kOnce = CallThreadPool::Kind::kOnce;
  EXPECT_EQ(Start(pool, row, &calls, kOnce), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(Start(pool, row, &calls, kOnce), CallThreadPool::Refusal::kNone);
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  EXPECT_TRUE(Within5s([&] { return pool.Threads() == 0; }));
  // A new call after that gets a new thread.
  EXPECT_EQ(Start(pool, row, &calls, kOnce), CallThreadPool::Refusal::kNone);
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  std::lock_guard<std::mutex> lock(calls.mu);
  EXPECT_EQ(calls.threads.size(), 3u);
}

// Calls handed over while threads spin, sleep and end at their idle time
// (1 ms here): every call is made once, and none is lost between a thread
// that gives up waiting and a starter that has just taken it.
TEST(CallThreadPool, NoHandOverIsLostWhileIdleThreadsEnd) {
  // The row's share (8 of 64) refuses calls now and then, as the cap did.
  static CallThreadPool* const made = new CallThreadPool(64, 1);
  CallThreadPool& pool = *made;
  PluginEntry row;
  Calls calls;
  constexpr int kStarters = 4, kCallsEach = 500;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kCallsEach; ++i) {
        while (Start(pool, row, &calls) != CallThreadPool::Refusal::kNone)
          std::this_thread::yield();
        // Gaps around the spin time and the idle time.
        if ((i + s) % 7 == 0) pt::msleep(1);
        if ((i + s) % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
      }
    });
  }
  for (std::thread& t : starters) t.join();
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  std::lock_guard<std::mutex> lock(calls.mu);
  EXPECT_EQ(calls.threads.size(), static_cast<size_t>(kStarters * kCallsEach));
  EXPECT_EQ(row.calls.InFlight(), 0);
}

}  // namespace
