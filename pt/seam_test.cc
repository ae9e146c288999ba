// Tests that watch or fail the POSIX calls of the runtime. This binary is
// linked with --wrap for each call below (see CMakeLists.txt): the runtime's
// references go to the __wrap_ functions here, which count, fail on demand
// or pass the call on to __real_.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pt/semaphore.h"
#include "pt/string.h"
#include "pt/test_support.h"
#include "pt/thread.h"
#include "pt/timedsem.h"
#include "pt/trigger.h"

namespace {

// The call that is to fail, armed inside a death test's child.
enum class Fail {
  kNone,
  kPthreadCreate,
  kMutexInit,
  kCondattrInit,
  kSetclock,
  kCondInit,
  kSemWait,
  kMalloc
};
std::atomic<Fail> g_fail{Fail::kNone};

std::atomic<int> g_creates{0};
std::atomic<int> g_detaches{0};
std::atomic<pthread_t> g_detached{pthread_t()};
std::atomic<int> g_eintr{0};
// Added to CLOCK_REALTIME: the system time "set" while a wait runs.
std::atomic<time_t> g_realtime_shift{0};

// Blocks of the heap seen while g_watch is set. Frees are counted only for
// blocks that this wrapper handed out: the test framework frees memory of
// its own through the same symbol.
constexpr int kMaxBlocks = 16;
std::atomic<bool> g_watch{false};
std::atomic<void*> g_blocks[kMaxBlocks];
std::atomic<int> g_mallocs{0};
std::atomic<int> g_frees{0};
std::atomic<size_t> g_last_size{0};

void Watch() {
  for (auto& b : g_blocks) b = nullptr;
  g_mallocs = 0;
  g_frees = 0;
  g_watch = true;
}

}  // namespace

extern "C" {
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __real_pthread_detach(pthread_t);
int __real_pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*);
int __real_pthread_condattr_init(pthread_condattr_t*);
int __real_pthread_condattr_setclock(pthread_condattr_t*, clockid_t);
int __real_pthread_cond_init(pthread_cond_t*, const pthread_condattr_t*);
int __real_sem_wait(sem_t*);
int __real_clock_gettime(clockid_t, timespec*);
void* __real_malloc(size_t);
void __real_free(void*);

int __wrap_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __wrap_pthread_detach(pthread_t);
int __wrap_pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*);
int __wrap_pthread_condattr_init(pthread_condattr_t*);
int __wrap_pthread_condattr_setclock(pthread_condattr_t*, clockid_t);
int __wrap_pthread_cond_init(pthread_cond_t*, const pthread_condattr_t*);
int __wrap_sem_wait(sem_t*);
int __wrap_clock_gettime(clockid_t, timespec*);
void* __wrap_malloc(size_t);
void __wrap_free(void*);

int __wrap_pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*fn)(void*),
                          void* arg) {
  if (g_fail == Fail::kPthreadCreate) return EAGAIN;
  ++g_creates;
  return __real_pthread_create(id, attr, fn, arg);
}

int __wrap_pthread_detach(pthread_t id) {
  ++g_detaches;
  g_detached = id;
  return __real_pthread_detach(id);
}

int __wrap_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
  return g_fail == Fail::kMutexInit ? ENOMEM : __real_pthread_mutex_init(m, a);
}

int __wrap_pthread_condattr_init(pthread_condattr_t* a) {
  return g_fail == Fail::kCondattrInit ? ENOMEM : __real_pthread_condattr_init(a);
}

int __wrap_pthread_condattr_setclock(pthread_condattr_t* a, clockid_t clock) {
  return g_fail == Fail::kSetclock ? EINVAL : __real_pthread_condattr_setclock(a, clock);
}

int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a) {
  return g_fail == Fail::kCondInit ? EAGAIN : __real_pthread_cond_init(c, a);
}

int __wrap_sem_wait(sem_t* s) {
  if (g_fail == Fail::kSemWait) {
    errno = EINVAL;
    return -1;
  }
  const int rc = __real_sem_wait(s);
  if (rc != 0 && errno == EINTR) ++g_eintr;
  return rc;
}

int __wrap_clock_gettime(clockid_t clock, timespec* now) {
  const int rc = __real_clock_gettime(clock, now);
  if (clock == CLOCK_REALTIME) now->tv_sec += g_realtime_shift;
  return rc;
}

void* __wrap_malloc(size_t bytes) {
  if (g_fail == Fail::kMalloc) return nullptr;
  void* block = __real_malloc(bytes);
  if (g_watch) {
    const int n = g_mallocs++;
    if (n < kMaxBlocks) g_blocks[n] = block;
    g_last_size = bytes;
  }
  return block;
}

void __wrap_free(void* block) {
  if (g_watch && block != nullptr) {
    for (auto& b : g_blocks) {
      void* expected = block;
      if (b.compare_exchange_strong(expected, nullptr)) ++g_frees;
    }
  }
  __real_free(block);
}
}  // extern "C"

namespace {

using pt_test::FatalReport;
using pt_test::kLongMs;
using pt_test::kQuietMs;
using pt_test::kSlackMs;
using pt_test::MonotonicNs;
using pt_test::Runner;

struct FailCase {
  const char* name;
  Fail fail;
  void (*make)();
  const char* hex;
  const char* message;
  int status;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SeamDeathTest : public testing::TestWithParam<FailCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SeamDeathTest, FailingCallIsFatal) {
  const FailCase& c = GetParam();
  EXPECT_EXIT(
      {
        g_fail = c.fail;
        c.make();
      },
      testing::ExitedWithCode(c.status), FatalReport(c.hex, c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SeamDeathTest,
    testing::Values(FailCase{"ThreadCreate", Fail::kPthreadCreate, [] { Runner r([] {}); }, "c0028",
                             "pthread_create() failed", 40},
                    FailCase{"TimedsemMutex", Fail::kMutexInit, [] { pt::timedsem s(0); }, "c0029",
                             "Timed semaphore failed", 41},
                    FailCase{"TimedsemAttributes", Fail::kCondattrInit, [] { pt::timedsem s(0); },
                             "c0029", "Timed semaphore failed", 41},
                    FailCase{"TimedsemClock", Fail::kSetclock, [] { pt::timedsem s(0); }, "c0029",
                             "Timed semaphore failed", 41},
                    FailCase{"TimedsemCondition", Fail::kCondInit, [] { pt::timedsem s(0); },
                             "c0029", "Timed semaphore failed", 41},
                    FailCase{"TriggerMutex", Fail::kMutexInit,
                             [] { pt::trigger made(true, false); }, "c0029", "Trigger failed", 41},
                    FailCase{"TriggerCondition", Fail::kCondInit,
                             [] { pt::trigger made(true, false); }, "c0029", "Trigger failed", 41},
                    // The count is 1: if the failure were ignored the wait would return.
                    FailCase{"SemaphoreWait", Fail::kSemWait,
                             [] {
                               pt::semaphore s(1);
                               s.wait();
                             },
                             "c0029", "Semaphore failed", 41},
                    FailCase{"StringMemory", Fail::kMalloc, [] { pt::string s("x"); }, "c0005",
                             "Not enough memory", 5}),
    [](const testing::TestParamInfo<FailCase>& p) { return std::string(p.param.name); });

class Idle : public pt::thread {
 public:
  explicit Idle(bool detached) : pt::thread(detached) {}

 protected:
  void execute() override {}
};

TEST(SeamTest, SecondStartCreatesNoThread) {
  Idle t(false);
  const int before = g_creates;
  t.start();
  t.start();
  EXPECT_EQ(g_creates - before, 1);
  t.waitfor();
}

// A thread whose creation may fail: the error comes back instead of the
// fatal path, and the object is still its owner's, autofree or not.
TEST(SeamTest, TrystartReportsTheErrorAndLeavesTheObjectToItsOwner) {
  class Probe : public pt::thread {
   public:
    Probe(bool detach, pt::timedsem* done) : pt::thread(detach), done_(done) {}

   protected:
    void execute() override { done_->post(); }

   private:
    pt::timedsem* done_;
  };
  pt::timedsem ran(0);
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "autofree" : "joinable");
    auto* t = new Probe(detach, &ran);
    const int detaches = g_detaches;
    g_fail = Fail::kPthreadCreate;
    EXPECT_EQ(t->trystart(), EAGAIN);
    g_fail = Fail::kNone;
    EXPECT_FALSE(t->get_started());
    EXPECT_FALSE(ran.wait(0));
    // It can be started once creation works again.
    ASSERT_EQ(t->trystart(), 0);
    EXPECT_TRUE(ran.wait(kLongMs));
    if (!detach) {
      t->waitfor();
      delete t;
    }
    EXPECT_EQ(g_detaches, detaches);  // nothing to detach after a failed start
  }
}

TEST(SeamTest, DestructorDetachesOnlyAStartedThreadThatNobodyJoined) {
  {
    SCOPED_TRACE("finished, not joined");
    auto* t = new Idle(false);
    t->start();
    const pthread_t id = t->get_id();
    while (!t->get_finished()) pt::msleep(1);
    const int before = g_detaches;
    delete t;  // through the base destructor alone: must not wait
    EXPECT_EQ(g_detaches - before, 1);
    EXPECT_TRUE(pthread_equal(g_detached.load(), id));
  }
  {
    SCOPED_TRACE("joined");
    const int before = g_detaches;
    {
      Idle t(false);
      t.start();
      t.waitfor();
    }
    EXPECT_EQ(g_detaches, before);
  }
  {
    SCOPED_TRACE("never started");
    const int before = g_detaches;
    { Idle t(false); }
    EXPECT_EQ(g_detaches, before);
  }
}

std::atomic<int> g_handled{0};
void OnSignal(int) { ++g_handled; }

TEST(SeamTest, SemaphoreWaitInterruptedBySignalKeepsWaiting) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait really returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  pt::semaphore sem(0);
  pt::timedsem returned(0);
  {
    Runner waiter([&] {
      sem.wait();
      returned.post();
    });
    // Signal until one has interrupted the wait itself; earlier ones may land
    // before the waiter reaches sem_wait().
    const int before = g_eintr;
    for (int i = 0; i < 5000 && g_eintr == before; ++i) {
      pthread_kill(waiter.get_id(), SIGUSR1);
      pt::msleep(1);
    }
    EXPECT_GT(g_eintr, before);
    const bool early = returned.wait(kQuietMs);
    EXPECT_FALSE(early);  // still waiting after the interruption
    sem.post();
    if (!early) {
      EXPECT_TRUE(returned.wait(kLongMs));
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SeamTest, TimedWaitIgnoresSettingTheSystemClock) {
  // A deadline taken on CLOCK_REALTIME would end a wait at once when the
  // clock is set back, and let it run an hour when set forward; the watchdog
  // posts after a while so that such a fault fails instead of hanging.
  constexpr int kWaitMs = 100;
  for (time_t shift : {time_t{-3600}, time_t{3600}}) {
    SCOPED_TRACE(shift);
    g_realtime_shift = shift;
    pt::timedsem sem(0);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::milliseconds(kWaitMs + kSlackMs), [&] { return done; })) {
        sem.post();
      }
    });
    const int64_t start = MonotonicNs();
    EXPECT_FALSE(sem.wait(kWaitMs));
    const int64_t elapsed_ns = MonotonicNs() - start;
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_GE(elapsed_ns, int64_t{kWaitMs} * 1000000);
    g_realtime_shift = 0;
  }
}

TEST(SeamTest, StringCopiesShareTheBlockAndTheLastCopyFreesIt) {
  int mallocs_made = 0, mallocs_copied = 0, frees_while_shared = 0, frees_after = 0;
  size_t size = 0;
  Watch();
  {
    pt::string original("hello");
    mallocs_made = g_mallocs;
    size = g_last_size;
    {
      pt::string copy(original);
      pt::string assigned;
      assigned = copy;
      mallocs_copied = g_mallocs - mallocs_made;
    }
    frees_while_shared = g_frees;
  }
  frees_after = g_frees;
  g_watch = false;

  EXPECT_EQ(mallocs_made, 1);
  EXPECT_EQ(size, static_cast<size_t>(pt::string::blocksize(5)));
  EXPECT_EQ(mallocs_copied, 0);
  EXPECT_EQ(frees_while_shared, 0);
  EXPECT_EQ(frees_after, 1);
}

TEST(SeamTest, EmptyStringsAllocateAndFreeNothing) {
  Watch();
  {
    pt::string a;
    pt::string b("");
    pt::string c(nullptr);
    pt::string d(pt::nullstring);
    a = b;
    c = pt::nullstring;
  }
  const int mallocs = g_mallocs, frees = g_frees;
  g_watch = false;
  EXPECT_EQ(mallocs, 0);
  EXPECT_EQ(frees, 0);
}

}  // namespace
