#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pt/mutex.h"
#include "pt/semaphore.h"
#include "pt/test_support.h"
#include "pt/timedsem.h"
#include "pt/trigger.h"

namespace {

using pt_test::kLongMs;
using pt_test::kQuietMs;
using pt_test::kSlackMs;
using pt_test::MonotonicNs;
using pt_test::Runner;
using pt_test::ThreadCpuNs;

TEST(TimedsemTest, EachCountLetsOneWaitThroughThenWaitsTimeOut) {
  struct Case {
    int initvalue;
    int posts;
  };
  const Case cases[] = {{0, 3}, {2, 0}, {1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initvalue " << c.initvalue << ", posts " << c.posts);
    pt::timedsem sem(c.initvalue);
    for (int i = 0; i < c.posts; ++i) sem.post();
    for (int i = 0; i < c.initvalue + c.posts; ++i) EXPECT_TRUE(sem.wait(0)) << "wait " << i;
    EXPECT_FALSE(sem.wait(0));
    EXPECT_FALSE(sem.wait(20));
  }
}

TEST(TimedsemTest, TimeoutIsMeasuredOnTheMonotonicClockAndSleeps) {
  // 999 ms needs the nanosecond carry on almost every call; 0 must not block.
  for (int msecs : {0, 100, 999}) {
    SCOPED_TRACE(msecs);
    pt::timedsem sem(0);
    const int64_t cpu_start = ThreadCpuNs();
    const int64_t start = MonotonicNs();
    EXPECT_FALSE(sem.wait(msecs));
    const int64_t elapsed_ns = MonotonicNs() - start;
    EXPECT_GE(elapsed_ns, int64_t{msecs} * 1000000);
    EXPECT_LT(elapsed_ns / 1000000, msecs + kSlackMs);
    // A deadline the condition variable refuses (a nanosecond field past one
    // second) makes the loop spin instead of sleep.
    EXPECT_LT((ThreadCpuNs() - cpu_start) / 1000000, kSlackMs / 10);
  }
}

TEST(TimedsemTest, PostWakesOneBlockedWaiterPerCount) {
  pt::timedsem sem(0);
  pt::timedsem done(0);
  std::vector<std::unique_ptr<Runner>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::make_unique<Runner>([&] {
      // A finite wait that is woken returns true; one never woken by post()
      // would return false at its time-out.
      EXPECT_TRUE(sem.wait(kLongMs));
      done.post();
    }));
  }
  sem.post();
  EXPECT_TRUE(done.wait(kLongMs));
  EXPECT_FALSE(done.wait(kQuietMs));  // the other waiter is still waiting
  sem.post();
  EXPECT_TRUE(done.wait(kLongMs));
}

// Threads that wait on a trigger and report each release on a counter.
struct TriggerCase {
  const char* name;
  bool autoreset;
  bool initial;
  int posts_before;  // before any waiter starts
  int posts_after;   // after the waiters have started
  int waiters;
  int released;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class TriggerTest : public testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTest, ReleasesAsManyWaitersAsItsStateAllows) {
  const TriggerCase& c = GetParam();
  pt::trigger trigger(c.autoreset, c.initial);
  pt::timedsem released(0);
  std::atomic<int> passed{0};
  const auto wait_on_trigger = [&] {
    trigger.wait();
    ++passed;
    released.post();
  };
  for (int i = 0; i < c.posts_before; ++i) trigger.post();
  std::vector<std::unique_ptr<Runner>> waiters;
  for (int i = 0; i < c.waiters; ++i) waiters.push_back(std::make_unique<Runner>(wait_on_trigger));
  if (c.posts_after > 0) {
    // Nobody passes the clear trigger; meanwhile the waiters block in wait(),
    // so that the post below has sleepers to wake.
    EXPECT_FALSE(released.wait(kQuietMs));
    for (int i = 0; i < c.posts_after; ++i) trigger.post();
  }

  for (int i = 0; i < c.released; ++i) EXPECT_TRUE(released.wait(kLongMs));
  if (c.released < c.waiters) {
    EXPECT_FALSE(released.wait(kQuietMs));
  }

  if (!c.autoreset) {
    // Once posted, a manual-reset trigger lets the rest and every later
    // wait() through.
    trigger.post();
    waiters.push_back(std::make_unique<Runner>(wait_on_trigger));
    for (int i = c.released; i < c.waiters + 1; ++i) EXPECT_TRUE(released.wait(kLongMs));
  }
  // Release whatever is still blocked, each post being taken by one waiter,
  // so that a fault fails the test instead of hanging it in the joins.
  while (passed < static_cast<int>(waiters.size())) {
    trigger.post();
    released.wait(kLongMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerTest,
    testing::Values(TriggerCase{"AutoPostedTwiceReleasesOne", true, false, 2, 0, 2, 1},
                    TriggerCase{"AutoPostWithTwoWaitersReleasesOne", true, false, 0, 1, 2, 1},
                    TriggerCase{"AutoNeverPostedReleasesNone", true, false, 0, 0, 1, 0},
                    TriggerCase{"AutoConstructedSetReleasesOne", true, true, 0, 0, 2, 1},
                    TriggerCase{"ManualPostReleasesAll", false, false, 0, 1, 3, 3},
                    TriggerCase{"ManualConstructedSetReleasesAll", false, true, 0, 0, 2, 2},
                    TriggerCase{"ManualNeverPostedReleasesNone", false, false, 0, 0, 1, 0}),
    [](const testing::TestParamInfo<TriggerCase>& p) { return std::string(p.param.name); });

// Posters publish a count under a mutex and post; the waiter reads the count
// under the same mutex after each wake-up. Both post forms must lose no
// wake-up: the waiter reaches the last count without a rescue post.
TEST(TriggerStress, NoWakeUpIsLostBetweenPostersAndAWaiter) {
  constexpr int kPosters = 4;
  constexpr int kPosts = 20000;
  for (const bool afterUnlock : {false, true}) {
    pt::trigger trigger(true, false);
    pt::mutex lock;
    int published = 0;  // guarded by lock
    std::atomic<bool> reached{false};
    pt::timedsem done(0);
    Runner waiter([&] {
      for (;;) {
        trigger.wait();
        pt::mutexlock hold(lock);
        if (published == kPosters * kPosts) break;
      }
      reached = true;
      done.post();
    });
    {
      std::vector<std::unique_ptr<Runner>> posters;
      for (int p = 0; p < kPosters; ++p) {
        posters.push_back(std::make_unique<Runner>([&] {
          for (int i = 0; i < kPosts; ++i) {
            {
              pt::mutexlock hold(lock);
              ++published;
            }
            if (afterUnlock) {
              trigger.post_after_unlock();
            } else {
              trigger.post();
            }
          }
        }));
      }
    }
    const bool woken = done.wait(kLongMs);
    EXPECT_TRUE(woken) << (afterUnlock ? "post_after_unlock" : "post") << " lost a wake-up";
    while (!reached) {  // rescue after a failure, so the join below returns
      trigger.post();
      done.wait(kSlackMs);
    }
  }
}

TEST(SemaphoreTest, WaitBlocksUntilPost) {
  pt::semaphore sem(1);
  sem.wait();  // the initial count
  pt::timedsem done(0);
  Runner waiter([&] {
    sem.wait();
    done.post();
  });
  const bool early = done.wait(kQuietMs);
  EXPECT_FALSE(early);
  if (!early) {
    sem.post();
    EXPECT_TRUE(done.wait(kLongMs));
  }
}

TEST(MutexTest, MutexlockExcludesOtherThreads) {
  pt::mutex lock;
  int64_t counter = 0;  // guarded by lock
  {
    std::vector<std::unique_ptr<Runner>> workers;
    for (int t = 0; t < 4; ++t) {
      workers.push_back(std::make_unique<Runner>([&] {
        for (int i = 0; i < 20000; ++i) {
          pt::mutexlock hold(lock);
          ++counter;
        }
      }));
    }
  }
  EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
