#include "events/call_thread_pool.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/plugin_entry.h"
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

// Starts one call on pool, as the core's start operations do.
CallThreadPool::Refusal Start(CallThreadPool& pool, PluginEntry& row, Calls* calls) {
  CallThreadPool::Refusal refusal;
  PluginThread* thread = pool.Take(&refusal);
  if (thread == nullptr) return refusal;
  EXPECT_TRUE(row.calls.Enter());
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
  static CallThreadPool* const made = new CallThreadPool(2, 60000);
  CallThreadPool& pool = *made;
  PluginEntry row;
  Calls calls;
  calls.hold = true;
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kAtCap);
  EXPECT_EQ(pool.InFlight(), 2u);
  EXPECT_EQ(pool.Threads(), 2u);
  ASSERT_TRUE(Within5s([&] { return row.calls.InFlight() == 2; }));

  calls.released.post();
  calls.released.post();
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  EXPECT_EQ(pool.Threads(), 2u);  // both idle now
  std::vector<pthread_t> first;
  {
    std::lock_guard<std::mutex> lock(calls.mu);
    first = calls.threads;
  }
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(pthread_equal(first[0], first[1]));

  // Two more calls, one after the other: each goes to an idle thread.
  calls.hold = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
    ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  }
  EXPECT_EQ(pool.Threads(), 2u);
  std::lock_guard<std::mutex> lock(calls.mu);
  ASSERT_EQ(calls.threads.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(pthread_equal(calls.threads[i], first[0]) ||
                pthread_equal(calls.threads[i], first[1]));
  }
  EXPECT_EQ(row.calls.InFlight(), 0);
  pool.EndIdleThreads();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(CallThreadPool, IdleThreadsEndAfterTheIdleTime) {
  static CallThreadPool* const made = new CallThreadPool(4, 20);
  CallThreadPool& pool = *made;
  PluginEntry row;
  Calls calls;
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  EXPECT_TRUE(Within5s([&] { return pool.Threads() == 0; }));
  // A new call after that gets a new thread.
  EXPECT_EQ(Start(pool, row, &calls), CallThreadPool::Refusal::kNone);
  ASSERT_TRUE(Within5s([&] { return pool.InFlight() == 0; }));
  std::lock_guard<std::mutex> lock(calls.mu);
  EXPECT_EQ(calls.threads.size(), 3u);
}

// Calls handed over while threads spin, sleep and end at their idle time
// (1 ms here): every call is made once, and none is lost between a thread
// that gives up waiting and a starter that has just taken it.
TEST(CallThreadPool, NoHandOverIsLostWhileIdleThreadsEnd) {
  static CallThreadPool* const made = new CallThreadPool(8, 1);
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
