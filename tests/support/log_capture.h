// LogCapture: a wxLog target that records every line logged while it is
// installed, with its level, and puts the previous target back when it goes.
#ifndef KORVID_TESTS_SUPPORT_LOG_CAPTURE_H_
#define KORVID_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

class LogCapture : public wxLog {
 public:
  struct Line {
    wxLogLevel level;
    std::string text;
  };

  LogCapture() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogCapture() override { wxLog::SetActiveTarget(previous_); }

  std::vector<Line> Lines() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // True when some line at the level contains the text.
  bool Contains(wxLogLevel level, const std::string& text) {
    for (const Line& line : Lines()) {
      if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, msg.ToStdString()});
  }

 private:
  wxLog* previous_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

#endif  // KORVID_TESTS_SUPPORT_LOG_CAPTURE_H_
