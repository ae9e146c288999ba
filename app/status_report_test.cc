#include "app/status_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(text.size(), at) << "the text ends inside a line";
  return lines;
}

// A deep plugins folder and a file name shown with its bytes escaped
// (\xNN, four characters a byte) make lines of several kilobytes: each is
// still whole, with its own line feed.
TEST(StatusTextTest, LongNamesKeepEveryLineWhole) {
  StatusSnapshot s;
  s.identity.version = "1.0";
  s.identity.mode = "daemon";
  s.identity.pluginsFolder = "/" + std::string(3000, 'f') + "/plugins";
  s.identity.settingsFile = "/etc/korvid/core.xml";
  std::string escaped;
  for (int i = 0; i < 255; ++i) escaped += "\\xff";
  s.inCall = true;
  s.stalled = true;
  s.plugin = escaped;
  s.call = "Write";
  s.callMillis = 7000;
  PluginStatus p;
  p.file = escaped;
  p.id = 0x1000;
  p.opened = true;
  s.plugins.push_back(p);

  const std::vector<std::string> lines = Lines(FormatStatusText(s));
  auto line = [&](const std::string& head) {
    for (const std::string& l : lines) {
      if (l.compare(0, head.size(), head) == 0) return l;
    }
    ADD_FAILURE() << "no line starts with " << head.substr(0, 40);
    return std::string();
  };
  EXPECT_EQ("plugins folder:  " + s.identity.pluginsFolder, line("plugins folder:"));
  EXPECT_EQ("settings file:   /etc/korvid/core.xml", line("settings file:"));
  EXPECT_EQ("dispatcher:      STALLED: in Write of plugin " + escaped +
                " for 7000 ms (longer than the watchdog interval)",
            line("dispatcher:"));
  EXPECT_EQ("  " + escaped + "  ID 0x00001000, opened, code 0, Load 0 ms, Open 0 ms",
            line("  \\xff"));
  EXPECT_EQ("plugins:         1 loaded", line("plugins:  "));
}

}  // namespace
