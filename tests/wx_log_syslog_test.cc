// wxLogSyslog in this process, against a /dev/log socket of the test's own
// (private mount namespace).
#include "app/wx_log_syslog.h"

#include <errno.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "tests/support/isolated_syslog.h"

namespace {

// Exposes the record entry that the framework calls, for the one level that
// the framework's front end follows with an abort.
class ExposedTarget : public wxLogSyslog {
 public:
  using wxLogSyslog::wxLogSyslog;
  void Record(wxLogLevel level, const wxString& text) {
    DoLogRecord(level, text, wxLogRecordInfo());
  }
};

class WxLogSyslogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterIsolatedSystem(&why)) {
      GTEST_SKIP() << "the syslog target is tested only against a private /dev/log: " << why;
    }
    sink = std::make_unique<SyslogSink>();
    target = std::make_unique<ExposedTarget>("korvid-test");
    previous = wxLog::SetActiveTarget(target.get());
  }
  void TearDown() override {
    if (target) wxLog::SetActiveTarget(previous);
  }

  // The one line that the last log call sent.
  SyslogLine Last() {
    std::vector<SyslogLine> lines = sink->Lines();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? SyslogLine() : lines.back();
  }

  std::unique_ptr<SyslogSink> sink;
  std::unique_ptr<ExposedTarget> target;
  wxLog* previous = nullptr;
};

TEST_F(WxLogSyslogTest, LevelsMapToPriorities) {
  struct Case {
    wxLogLevel level;
    int priority;
  };
  const Case cases[] = {
      {wxLOG_Error, LOG_ERR},     {wxLOG_Warning, LOG_WARNING}, {wxLOG_Message, LOG_INFO},
      {wxLOG_Status, LOG_NOTICE}, {wxLOG_Info, LOG_INFO},       {wxLOG_Debug, LOG_DEBUG},
      {wxLOG_Trace, LOG_DEBUG},   {wxLOG_Progress, LOG_INFO},   {wxLOG_User, LOG_INFO},
      {wxLOG_User + 7, LOG_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string text = "level " + std::to_string(c.level);
    wxLog::OnLog(c.level, text, time(nullptr));
    const SyslogLine line = Last();
    EXPECT_EQ(text, line.text);  // the bare text: no time stamp, no level word
    EXPECT_EQ(c.priority, line.priority);
    EXPECT_EQ(LOG_DAEMON >> 3, line.facility);
    EXPECT_EQ("korvid-test", line.ident);
    EXPECT_EQ(getpid(), line.pid);
  }
  target->Record(wxLOG_FatalError, "fatal");
  EXPECT_EQ(LOG_CRIT, Last().priority);
}

TEST_F(WxLogSyslogTest, TextIsSentUnchanged) {
  wxLogMessage("%s", "100%d of %s");
  EXPECT_EQ("100%d of %s", Last().text);

  wxLogError("Core did not start.");
  EXPECT_EQ("Core did not start.", Last().text);

  // The system error text that the framework appends stays.
  errno = ENOENT;
  wxLogSysError("Could not create PID file");
  const SyslogLine line = Last();
  EXPECT_EQ(LOG_ERR, line.priority);
  EXPECT_EQ(0u, line.text.find("Could not create PID file (error 2: ")) << line.text;
}

// Destroying the target closes the log and so forgets the identity: a later
// plain syslog() call goes out under the program's name.
TEST_F(WxLogSyslogTest, DestructionClosesTheLog) {
  wxLog::SetActiveTarget(previous);
  target.reset();
  syslog(LOG_INFO, "after");
  const SyslogLine line = Last();
  EXPECT_EQ("after", line.text);
  EXPECT_EQ(program_invocation_short_name, line.ident);
}

}  // namespace
