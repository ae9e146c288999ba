/*
 * Runs small pt::thread subclasses, the probes, through signalling, joining, self-deletion,
 * failing creation and termination by an exception. Each probe overrides execute(), and some
 * cleanup(), to record what the new thread sees. Results kept in a joinable probe are read after
 * waitfor(), because the join orders the thread's writes before the test's reads. An autofree
 * probe is gone by then, so it writes to a Record owned by the test and posts a semaphore as its
 * last act.
 */
#include "pt/thread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pt/exception.h"
#include "pt/test_support.h"
#include "pt/timedsem.h"
#include "pt/trigger.h"

namespace {

using pt_test::kSlackMs;
using pt_test::MonotonicNs;

// Runs a list of waitsignal() calls and records what each returned and how
// long it took.
struct SignalCase {
  const char* name;
  // signal() may come before start(): the post stays counted in wakesem until a waitsignal() takes
  // it.
  int signals_before_start;
  bool signal_after_start;
  // Arguments of successive waitsignal() calls in milliseconds, negative for no limit; woken holds
  // the expected result at the same index.
  std::vector<int> waits;
  std::vector<bool> woken;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalProbe : public pt::thread {
 public:
  explicit SignalProbe(const std::vector<int>& waits) : pt::thread(false), waits_(waits) {}
  // The join belongs in this destructor: the vectors that execute() uses are destroyed before
  // ~thread() runs, and ~thread() only detaches.
  ~SignalProbe() override { waitfor(); }

  // Read after waitfor().
  std::vector<bool> woken;
  std::vector<int64_t> elapsed_ns;

 protected:
  void execute() override {
    for (int msecs : waits_) {
      // Timed on the probe's own thread, so the cost of creating the thread is not counted.
      const int64_t start = MonotonicNs();
      woken.push_back(waitsignal(msecs));
      elapsed_ns.push_back(MonotonicNs() - start);
    }
  }

 private:
  const std::vector<int> waits_;
};

class ThreadSignalTest : public testing::TestWithParam<SignalCase> {};

// With waits {0, 0, 50} and one early signal, the first call takes the single count, the second
// finds none and returns false at once, and the third sleeps its full 50 ms. A second signal()
// finds signaled already 1 and posts nothing.
TEST_P(ThreadSignalTest, OneSignalWakesExactlyOneWaitsignal) {
  const SignalCase& c = GetParam();
  SignalProbe probe(c.waits);
  for (int i = 0; i < c.signals_before_start; ++i) probe.signal();
  probe.start();
  if (c.signal_after_start) probe.signal();
  probe.waitfor();

  EXPECT_EQ(probe.get_signaled(), c.signals_before_start > 0 || c.signal_after_start);
  // Fatal on a mismatch, because the loop below indexes elapsed_ns, which has one entry for each
  // entry of woken.
  ASSERT_EQ(probe.woken, c.woken);
  for (size_t i = 0; i < c.waits.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t elapsed_ms = probe.elapsed_ns[i] / 1000000;
    if (!c.woken[i]) {
      // Not woken: the full timeout passed, and no more than that.
      EXPECT_GE(probe.elapsed_ns[i], int64_t{c.waits[i]} * 1000000);
      EXPECT_LT(elapsed_ms, c.waits[i] + kSlackMs);
    } else if (c.waits[i] > 0) {
      // A woken call must beat its own timeout. Woken calls with 0 or a negative timeout have no
      // such bound and are not timed.
      EXPECT_LT(elapsed_ms, c.waits[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadSignalTest,
    testing::Values(
        SignalCase{"SignalBeforeWaitIsConsumedOnce", 1, false, {0, 0, 50}, {true, false, false}},
        SignalCase{"SecondSignalPostsNothing", 2, false, {0, 0}, {true, false}},
        SignalCase{"ZeroNeverBlocks", 0, false, {0}, {false}},
        SignalCase{"SignalWakesUnlimitedWait", 0, true, {-1, 100}, {true, false}},
        SignalCase{"SignalWakesTimedWaitEarly", 0, true, {5000, 50}, {true, false}}),
    [](const testing::TestParamInfo<SignalCase>& p) { return std::string(p.param.name); });

// What a probe thread saw; owned by the test, so it outlives an autofree probe.
struct Record {
  std::atomic<bool> handle_is_own{false};
  std::atomic<bool> cleanup_ran{false};
  std::atomic<bool> finished_at_delete{false};
  std::atomic<bool> deleted_on_own_thread{false};
  std::atomic<int> exceptions_deleted{0};
  // Posted at the end of the probe's destructor. _threadproc deletes an exception from cleanup()
  // before it deletes the thread object, so the other fields are final once a wait on this
  // succeeds.
  pt::timedsem deleted{0};
};

class CountedException : public pt::exception {
 public:
  explicit CountedException(Record* record) : pt::exception("cleanup failed"), record_(record) {}
  // Counts deletions, which shows that _threadproc frees the exception it catches from cleanup().
  ~CountedException() override { ++record_->exceptions_deleted; }

 private:
  Record* record_;
};

class LifecycleProbe : public pt::thread {
 public:
  LifecycleProbe(bool detached, bool cleanup_throws, Record* record)
      : pt::thread(detached), cleanup_throws_(cleanup_throws), record_(record) {}
  // Does not call waitfor(), which is a fatal error on the thread itself, where an autofree probe
  // is destroyed. The post comes last because the test may let the Record go as soon as its wait
  // returns.
  ~LifecycleProbe() override {
    record_->finished_at_delete = get_finished();
    record_->deleted_on_own_thread = pt::iscurrent(handle);
    record_->deleted.post();
  }

 protected:
  void execute() override { record_->handle_is_own = pt::iscurrent(handle); }
  void cleanup() override {
    record_->cleanup_ran = true;
    // Thrown as a pointer, the form that _threadproc catches; a throw by value would pass its
    // handlers.
    if (cleanup_throws_) throw new CountedException(record_);
  }

 private:
  const bool cleanup_throws_;
  Record* const record_;
};

TEST(ThreadTest, AutofreeObjectDeletesItselfAfterCleanup) {
  for (bool cleanup_throws : {false, true}) {
    SCOPED_TRACE(cleanup_throws ? "cleanup throws" : "cleanup returns");
    Record record;
    (new LifecycleProbe(true, cleanup_throws, &record))->start();
    ASSERT_TRUE(record.deleted.wait(pt_test::kLongMs));
    EXPECT_TRUE(record.handle_is_own);  // stored by the thread itself
    EXPECT_TRUE(record.cleanup_ran);
    EXPECT_TRUE(record.finished_at_delete);
    EXPECT_TRUE(record.deleted_on_own_thread);
    EXPECT_EQ(record.exceptions_deleted, cleanup_throws ? 1 : 0);
  }
}

TEST(ThreadTest, JoinableThreadFinishesWhenCleanupThrows) {
  Record record;
  {
    LifecycleProbe probe(false, true, &record);
    probe.start();
    probe.waitfor();
    EXPECT_TRUE(record.handle_is_own);  // stored by start() before execute() ran
    EXPECT_TRUE(probe.get_finished());
    EXPECT_EQ(record.exceptions_deleted, 1);
    // A zero timeout only polls: the thread has been joined, so a post made by it would already be
    // there.
    EXPECT_FALSE(record.deleted.wait(0));  // the owner deletes it, not the thread
  }
  EXPECT_TRUE(record.deleted.wait(0));
  // waitfor() has cleared the handle by the time the destructor compares it with the calling
  // thread.
  EXPECT_FALSE(record.deleted_on_own_thread);
}

// Throws from execute(); cleanup() and the destructor leave a trace on
// standard error, the only thing that survives the termination.
class ThrowingProbe : public pt::thread {
 public:
  ThrowingProbe() : pt::thread(true) {}
  ~ThrowingProbe() override { Say(get_finished() ? "deleted, finished\n" : "deleted\n"); }

 protected:
  // _threadproc holds this pointer while it runs cleanup() and deletes the object, then throws it
  // again with no handler above, which ends in std::terminate() and SIGABRT.
  void execute() override { throw new pt::exception("from execute"); }
  void cleanup() override { Say("cleanup\n"); }

 private:
  // Writes straight to the descriptor, so no text is left in a buffer that abort() would not
  // flush.
  static void Say(const std::string& text) {
    (void)!write(STDERR_FILENO, text.data(), text.size());
  }
};

TEST(ThreadDeathTest, ExceptionFromExecuteLeavesAfterTheEpilogue) {
  // The threadsafe style runs the test binary anew for the child instead of only forking a process
  // that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The trigger is never posted and keeps the child's main thread blocked, so that the statement
  // cannot finish before the probe's thread aborts. The pattern has no end anchor, since the
  // runtime may print its own message after the two lines.
  EXPECT_EXIT(
      {
        (new ThrowingProbe())->start();
        pt::trigger never(false, false);
        never.wait();
      },
      testing::KilledBySignal(SIGABRT), "^cleanup\ndeleted, finished\n");
}

// Blocks in execute() until released, so that a join has to wait for it.
class GatedProbe : public pt::thread {
 public:
  GatedProbe() : pt::thread(false), gate(false, false) {}
  // Waits for execute() to return, so a test that starts this probe must post gate before the
  // probe goes out of scope.
  ~GatedProbe() override { waitfor(); }
  pt::trigger gate;

 protected:
  void execute() override { gate.wait(); }
};

TEST(ThreadTest, WaitforJoinsOnceAndClearsTheHandle) {
  GatedProbe probe;
  probe.start();
  probe.gate.post();
  probe.waitfor();
  EXPECT_TRUE(probe.get_finished());
  EXPECT_TRUE(pthread_equal(probe.get_id(), pthread_t()));
  // The second call finds waited already set and leaves before it looks at the handle.
  probe.waitfor();  // returns at once; joining a cleared handle would crash
}

TEST(ThreadTest, WaitforOnANeverStartedThreadReturns) {
  GatedProbe probe;
  // The gate is never posted here; waitfor() returns because started is still 0.
  probe.waitfor();
  EXPECT_FALSE(probe.get_started());
  EXPECT_FALSE(probe.get_finished());
}

TEST(ThreadTest, IscurrentComparesWithTheCallingThread) {
  EXPECT_TRUE(pt::iscurrent(pthread_self()));
  GatedProbe probe;
  probe.start();
  // The closed gate keeps the probe's thread alive during the comparison.
  EXPECT_FALSE(pt::iscurrent(probe.get_id()));
  probe.gate.post();
}

// Reports the stack size its own thread was created with.
class StackProbe : public pt::thread {
 public:
  explicit StackProbe(size_t bytes) : pt::thread(false, bytes) {}
  ~StackProbe() override { waitfor(); }
  size_t seen = 0;  // read after waitfor()

 protected:
  void execute() override {
    pthread_attr_t attr;
    // On failure seen stays 0, and the lower bound in the test reports it.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
  }
};

TEST(ThreadTest, StackSizeIsTheOneAskedForOrNothingStarts) {
  for (size_t bytes : {size_t{256} * 1024, size_t{1024} * 1024}) {
    SCOPED_TRACE(bytes);
    StackProbe probe(bytes);
    // trystart() hands back the error code, where start() would end the process.
    ASSERT_EQ(probe.trystart(), 0);
    probe.waitfor();
    // ThreadSanitizer adds room of its own to small stacks.
    EXPECT_GE(probe.seen, bytes);
    EXPECT_LE(probe.seen, bytes + 1024 * 1024);
  }
  // Below the system's minimum: the error, and a thread that can be started
  // again or destroyed.
  StackProbe tiny(1);
  // pthread_attr_setstacksize() refuses one byte, so pthread_create() is not called and started
  // goes back to 0. The destructor's waitfor() then has nothing to join.
  EXPECT_EQ(tiny.trystart(), EINVAL);
  EXPECT_FALSE(tiny.get_started());
}

TEST(ThreadTest, MsleepSleepsMilliseconds) {
  const int64_t start = MonotonicNs();
  pt::msleep(30);
  const int64_t elapsed_ns = MonotonicNs() - start;
  EXPECT_GE(elapsed_ns, int64_t{30} * 1000000);
  EXPECT_LT(elapsed_ns / 1000000, 30 + kSlackMs);
}

}  // namespace
