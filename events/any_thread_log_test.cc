/*
 * Tests that a line logged on any thread reaches the wxLog target published for the process, and
 * that a rate limiter passes one line per interval and counts the rest. Each test publishes a
 * Capture from its own stack, logs through the code under test, then checks the lines Capture
 * gathered under its mutex.
 */
#include "events/any_thread_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what reaches it, from any thread, with the time stamp it was given.
class Capture : public wxLog {
 public:
  struct Line {
    wxLogLevel level;
    std::string text;
    wxLongLong_t stampMillis;
  };
  // Returns a copy, so a test can inspect the lines without holding the lock.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, msg.ToStdString(), info.timestampMS});
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

TEST(AnyThreadLog, LinesFromAnotherThreadReachThePublishedTargetStamped) {
  Capture capture;
  SetAnyThreadLogTarget(&capture);
  const wxLongLong_t before = wxGetUTCTimeMillis().GetValue();
  std::thread([] { LogFromAnyThread(wxLOG_Warning, "from a worker"); }).join();
  // Withdrawn while capture still exists; the line logged next must leave the count at one.
  SetAnyThreadLogTarget(nullptr);
  LogFromAnyThread(wxLOG_Warning, "nobody listens");

  const std::vector<Capture::Line> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, wxLOG_Warning);
  EXPECT_EQ(lines[0].text, "from a worker");
  // Not EXPECT_GT: the line may be stamped in the same millisecond as before.
  EXPECT_GE(lines[0].stampMillis, before);
}

TEST(AnyThreadLog, RateLimitedLogCountsWhatItSuppressed) {
  Capture capture;
  SetAnyThreadLogTarget(&capture);
  // A long interval: only the first of a burst goes out.
  RateLimitedLog burst(60 * 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 4 threads of 100 calls race for one slot: 400 calls, one line.
      for (int i = 0; i < 100; ++i) burst.Log(wxLOG_Warning, "refused");
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, "refused");

  // Once the interval has passed, the next line says how many were left out.
  RateLimitedLog counting(100);
  EXPECT_TRUE(counting.Log(wxLOG_Warning, "first"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(counting.Log(wxLOG_Warning, "again"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the interval
  EXPECT_TRUE(counting.Log(wxLOG_Warning, "later"));
  SetAnyThreadLogTarget(nullptr);
  const std::vector<Capture::Line> lines = capture.Lines();
  // The burst's "refused" is still at index 0, so this limiter's two lines are at 1 and 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "first");
  EXPECT_EQ(lines[2].text, "later (3 more since the last such line)");
}

}  // namespace
