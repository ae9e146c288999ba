#include "pt/fatal.h"

#include <limits.h>
#include <semaphore.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pt/semaphore.h"
#include "pt/string_block.h"
#include "pt/test_support.h"
#include "pt/thread.h"
#include "pt/trigger.h"

namespace {

using pt_test::Exactly;
using pt_test::FatalReport;

class FatalDeathTest : public ::testing::Test {
 protected:
  // Re-executed children: the tests start threads, and a plain fork of a
  // threaded process is unsafe (and refused under ThreadSanitizer).
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, StandardHandlerWritesCodeAndMessageThenExitsWithCode) {
  struct Case {
    int code;
    const char* message;
    const char* hex;
    int status;
  };
  const Case cases[] = {
      {0xC0029, "Semaphore failed", "c0029", 41},
      {0xC0028, "pthread_create() failed", "c0028", 40},  // wider than four digits, in full
      {0x5, "short", "0005", 5},                          // padded to four
      {0x12345678, "", "12345678", 0x78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EXIT(pt::fatalerror(c.code, c.message), ::testing::ExitedWithCode(c.status),
                FatalReport(c.hex, c.message));
  }
}

TEST_F(FatalDeathTest, UnwritableStandardErrorStillExitsWithCode) {
  EXPECT_EXIT(
      {
        close(STDERR_FILENO);
        pt::fatalerror(0xC0029, "Semaphore failed");
      },
      ::testing::ExitedWithCode(41), Exactly(""));
}

void WritingHandler(int code, const char* message) {
  const std::string line = "handled " + std::to_string(code) + " " + message;
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

TEST_F(FatalDeathTest, ReplacedOrClearedHandlerStillExitsWithCode) {
  EXPECT_EQ(pt::getfatalhandler(), &pt::standardfatalhandler);
  EXPECT_EXIT(
      {
        pt::setfatalhandler(&WritingHandler);
        pt::fatalerror(0xC0005, "Not enough memory");
      },
      ::testing::ExitedWithCode(5), Exactly("handled 786437 Not enough memory"));
  EXPECT_EXIT(
      {
        pt::setfatalhandler(nullptr);
        pt::fatalerror(0xC0030, "Can not waitfor() on an autofree thread");
      },
      ::testing::ExitedWithCode(48), Exactly(""));
}

TEST_F(FatalDeathTest, FailingSemaphoreCallsAreFatal) {
  // Real failures, no injection: a negative initial count reaches sem_init as
  // a value above SEM_VALUE_MAX, and a post past SEM_VALUE_MAX overflows.
  EXPECT_EXIT(pt::semaphore s(-1), ::testing::ExitedWithCode(41),
              FatalReport("c0029", "Semaphore failed"));
  EXPECT_EXIT(
      {
        pt::semaphore s(SEM_VALUE_MAX);
        s.post();
      },
      ::testing::ExitedWithCode(41), FatalReport("c0029", "Semaphore failed"));
}

TEST_F(FatalDeathTest, StringAllocationOfNoCharactersIsAnOverflow) {
  for (int n : {0, -1, pt::kMaxStringLength + 1}) {
    SCOPED_TRACE(n);
    EXPECT_EXIT(pt::stralloc(n), ::testing::ExitedWithCode(21),
                FatalReport("c0015", "String overflow"));
  }
}

// Calls waitfor() on itself from inside execute().
class SelfJoiner : public pt::thread {
 public:
  SelfJoiner() : pt::thread(false) {}
  ~SelfJoiner() override { waitfor(); }

 protected:
  void execute() override { waitfor(); }
};

// Blocks in execute() until its gate is posted, so that the object stays
// alive while the test calls waitfor() on it. It reports that it runs, which
// orders its own write of handle before the test's waitfor() reads it.
class GatedAutofree : public pt::thread {
 public:
  GatedAutofree(pt::trigger* running, pt::trigger* gate)
      : pt::thread(true), running_(running), gate_(gate) {}

 protected:
  void execute() override {
    running_->post();
    gate_->wait();
  }

 private:
  pt::trigger* running_;
  pt::trigger* gate_;
};

TEST_F(FatalDeathTest, WaitforMisuseIsFatal) {
  EXPECT_EXIT(
      {
        SelfJoiner t;
        t.start();
        // Polls rather than joins: a join here would claim waitfor() first.
        while (!t.get_finished()) pt::msleep(1);
      },
      ::testing::ExitedWithCode(47), FatalReport("c002f", "Can not waitfor() on myself"));
  EXPECT_EXIT(
      {
        pt::trigger running(false, false);
        pt::trigger gate(false, false);
        pt::thread* t = new GatedAutofree(&running, &gate);
        t->start();
        running.wait();
        t->waitfor();
      },
      ::testing::ExitedWithCode(48),
      FatalReport("c0030", "Can not waitfor() on an autofree thread"));
}

}  // namespace
